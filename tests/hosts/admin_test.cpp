// The administration of `velmor certs`: PKCS #12 import from files the openssl tool makes, adding, listing, removing
// and exporting, and nothing half-done on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "hosts/velmor/admin.h"
#include "platform/crypt/owners.h"
#include "tests/support/pki.h"

namespace {

using namespace velmor::testing;
using velmor::platform::UniquePtr;

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCert(Spec("/CN=Tarnvik Test CA/O=Tarnvik Bank"));
    CertSpec spec = Spec("/CN=Alice/OU=QVA/O=Tarnvik Bank", {0x00, 0xFF, 0x0A, 0x01});
    spec.key = MakeKey(1024, true);
    spec.issuer = &ca_;
    user_ = MakeCert(spec);
    dir_ = home_.path();
    WriteFile(dir_ / "ca.pem", ca_.pem());
    WriteFile(dir_ / "user.pem", user_.pem());
    WriteFile(dir_ / "user.key", user_.key.privatePem);
  }

  std::vector<std::uint8_t> Pkcs12(const std::string& extra) {
    CommandResult r = velmor::testing::Run(
        "cd '" + dir_.string() + "' && openssl pkcs12 -export -inkey user.key -in user.pem " +
        "-out user.p12 " + extra);
    EXPECT_EQ(r.status, 0) << r.output;
    return ReadFile(dir_ / "user.p12");
  }

  std::vector<velmor::admin::CertificateEntry> List(const std::string& store) {
    std::vector<velmor::admin::CertificateEntry> out;
    EXPECT_TRUE(velmor::admin::ListCertificates(store, out));
    return out;
  }

  std::vector<std::string> Containers() {
    // Containers are seen through the API: a context opens only on an existing one.
    std::vector<std::string> out;
    for (const auto& e : List("MY")) out.push_back(e.container);
    return out;
  }

  TempDataHome home_;
  std::filesystem::path dir_;
  TestCert ca_, user_;
};

TEST_F(AdminTest, ImportPutsKeyCertificateAndChainInPlace) {
  auto pfx = Pkcs12("-certfile ca.pem -passout pass:secret");
  velmor::admin::Pkcs12Import result;
  ASSERT_TRUE(velmor::admin::ImportPkcs12(pfx, "secret", AT_KEYEXCHANGE, "", &result))
      << std::hex << GetLastError() << " " << velmor::crypt::LastFailedCall();
  EXPECT_EQ(result.serialHex, "00ff0a01");
  EXPECT_EQ(result.subject, "CN=Alice, OU=QVA, O=Tarnvik Bank");
  EXPECT_EQ(result.chainCount, 1u);
  auto my = List("MY");
  ASSERT_EQ(my.size(), 1u);
  EXPECT_EQ(my[0].serialHex, "00ff0a01");
  EXPECT_TRUE(my[0].hasKey);
  EXPECT_EQ(my[0].container, result.container);
  EXPECT_EQ(my[0].der, user_.der);
  auto ca = List("CA");
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_EQ(ca[0].der, ca_.der);
  EXPECT_FALSE(ca[0].hasKey);
  // The key is usable through the certificate's property.
  HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
  PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(store, nullptr);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL free = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(ctx, 0, nullptr, &prov, &spec, &free));
  EXPECT_EQ(spec, static_cast<DWORD>(AT_KEYEXCHANGE));
  CryptReleaseContext(prov, 0);
  CertFreeCertificateContext(ctx);
  CertCloseStore(store, 0);
}

TEST_F(AdminTest, FailedImportsLeaveNothingBehind) {
  auto pfx = Pkcs12("-certfile ca.pem -passout pass:secret");
  EXPECT_FALSE(velmor::admin::ImportPkcs12(pfx, "wrong", AT_KEYEXCHANGE, "", nullptr));
  EXPECT_EQ(GetLastError(), velmor::crypt::ERROR_INVALID_PASSWORD_DW);
  std::vector<std::uint8_t> cut(pfx.begin(), pfx.begin() + static_cast<long>(pfx.size() / 2));
  EXPECT_FALSE(velmor::admin::ImportPkcs12(cut, "secret", AT_KEYEXCHANGE, "", nullptr));
  EXPECT_TRUE(List("MY").empty());
  EXPECT_TRUE(List("CA").empty());
  // A second import of the same file finds its container and adds nothing.
  ASSERT_TRUE(velmor::admin::ImportPkcs12(pfx, "secret", AT_SIGNATURE, "", nullptr));
  EXPECT_FALSE(velmor::admin::ImportPkcs12(pfx, "secret", AT_SIGNATURE, "", nullptr));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  EXPECT_EQ(List("MY").size(), 1u);
  EXPECT_EQ(List("CA").size(), 1u);
  // Another file with the same chain certificate does not add it twice.
  CertSpec secondSpec = Spec("/CN=Bob/OU=QVA", {0x42});
  secondSpec.key = MakeKey(1024, true);
  secondSpec.issuer = &ca_;
  TestCert second = MakeCert(secondSpec);
  WriteFile(dir_ / "user.pem", second.pem());
  WriteFile(dir_ / "user.key", second.key.privatePem);
  ASSERT_TRUE(velmor::admin::ImportPkcs12(Pkcs12("-certfile ca.pem -passout pass:x"), "x", AT_KEYEXCHANGE,
                                          "", nullptr));
  EXPECT_EQ(List("MY").size(), 2u);
  EXPECT_EQ(List("CA").size(), 1u);
  // A key that is not the certificate's is refused before anything is written.
  std::string otherPem = MakeKey(1024, true).privatePem;
  WriteFile(dir_ / "other.key", otherPem);
  CommandResult der = velmor::testing::Run("cd '" + dir_.string() +
                                           "' && openssl rsa -in other.key -outform MSBLOB -out other.der");
  ASSERT_EQ(der.status, 0) << der.output;
  auto otherDer = ReadFile(dir_ / "other.der");
  EXPECT_FALSE(velmor::admin::ImportKeyAndCertificate("MY", ca_.der, otherDer.data(), otherDer.size(),
                                                      AT_KEYEXCHANGE, "mismatch"));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextA(&prov, "mismatch", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(List("MY").size(), 2u);
}

TEST_F(AdminTest, LegacyAndPasswordlessFiles) {
  auto legacy = Pkcs12("-legacy -passout pass:pw");
  ASSERT_TRUE(velmor::admin::ImportPkcs12(legacy, "pw", AT_KEYEXCHANGE, "legacy", nullptr))
      << std::hex << GetLastError() << " " << velmor::crypt::LastFailedCall();
  auto open = Pkcs12("-passout pass:");
  ASSERT_TRUE(velmor::admin::ImportPkcs12(open, "", AT_KEYEXCHANGE, "open", nullptr))
      << std::hex << GetLastError() << " " << velmor::crypt::LastFailedCall();
  EXPECT_EQ(List("MY").size(), 2u);
}

TEST_F(AdminTest, AddListRemoveExport) {
  std::string both = ca_.pem() + user_.pem();
  std::size_t added = 0;
  ASSERT_TRUE(velmor::admin::AddCertificates("Root", std::vector<std::uint8_t>(both.begin(), both.end()), &added));
  EXPECT_EQ(added, 2u);
  ASSERT_TRUE(velmor::admin::AddCertificates("trust", ca_.der, &added));  // names ignore case
  EXPECT_EQ(added, 1u);
  // Adding the same file again adds nothing: the store holds those bytes already.
  std::size_t present = 0;
  ASSERT_TRUE(velmor::admin::AddCertificates("Root", std::vector<std::uint8_t>(both.begin(), both.end()),
                                             &added, &present));
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(present, 2u);
  EXPECT_FALSE(velmor::admin::AddCertificates("Nowhere", ca_.der, &added));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::string noCert = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_FALSE(velmor::admin::AddCertificates("Root", std::vector<std::uint8_t>(noCert.begin(), noCert.end()), &added));
  auto root = List("Root");
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[1].serialHex, "00ff0a01");
  EXPECT_EQ(root[1].subject, "CN=Alice, OU=QVA, O=Tarnvik Bank");
  EXPECT_FALSE(root[1].hasKey);
  EXPECT_GT(root[1].notAfter, root[1].notBefore);
  std::string pem;
  ASSERT_TRUE(velmor::admin::ExportCertificatePem("Root", "00ff0a01", pem));
  EXPECT_EQ(pem, user_.pem());
  std::size_t removed = 0;
  EXPECT_FALSE(velmor::admin::RemoveCertificates("Root", "00FF0A01", &removed));  // case counts
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  ASSERT_TRUE(velmor::admin::RemoveCertificates("Root", "00ff0a01", &removed));
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(List("Root").size(), 1u);
  EXPECT_EQ(List("Trust").size(), 1u);
}

TEST_F(AdminTest, RemovingTheLastCertificateOfAKeyRemovesTheKey) {
  ImportWithKey("MY", user_, AT_KEYEXCHANGE, "shared");
  AddToStore("MY", user_);  // a second copy, as the store allows
  HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
  PCCERT_CONTEXT second = CertEnumCertificatesInStore(store, CertEnumCertificatesInStore(store, nullptr));
  ASSERT_NE(second, nullptr);
  // The second copy names the same container.
  DWORD size = 0;
  PCCERT_CONTEXT first = nullptr;
  HCERTSTORE again = CertOpenSystemStoreA(0, "MY");
  first = CertEnumCertificatesInStore(again, nullptr);
  ASSERT_TRUE(CertGetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<std::uint64_t> info(size / 8 + 1);
  ASSERT_TRUE(CertGetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size));
  ASSERT_TRUE(CertSetCertificateContextProperty(second, CERT_KEY_PROV_INFO_PROP_ID, 0, info.data()));
  CertFreeCertificateContext(first);
  CertFreeCertificateContext(second);
  CertCloseStore(again, 0);
  CertCloseStore(store, 0);
  // Removing the CA-side copy elsewhere keeps the key while MY still names it.
  ASSERT_TRUE(velmor::admin::AddCertificates("CA", user_.der, nullptr));
  ASSERT_TRUE(velmor::admin::RemoveCertificates("CA", user_.serialHex, nullptr));
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "shared", nullptr, PROV_RSA_FULL, 0));
  CryptReleaseContext(prov, 0);
  ASSERT_TRUE(velmor::admin::RemoveCertificates("MY", user_.serialHex, nullptr));
  EXPECT_FALSE(CryptAcquireContextA(&prov, "shared", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

// A key is never on disk in the clear: not after its import (it is sealed), nor after its
// removal.
TEST_F(AdminTest, RemovedKeyLeavesNoTraceOnDisk) {
  const std::vector<std::uint8_t> exponent = PrivateExponent(user_.key);
  auto onDisk = [&] {
    int found = 0;
    for (const char* file : {"store.db", "store.db-wal"}) {
      const auto path = dir_ / "velmor" / file;
      if (!std::filesystem::exists(path)) continue;
      std::vector<std::uint8_t> bytes = ReadFile(path);
      if (std::search(bytes.begin(), bytes.end(), exponent.begin(), exponent.end()) != bytes.end()) {
        ++found;
      }
    }
    return found;
  };
  ASSERT_GE(exponent.size(), 120u);
  ImportWithKey("MY", user_, AT_KEYEXCHANGE, "wiped");
  EXPECT_EQ(onDisk(), 0);
  ASSERT_TRUE(velmor::admin::RemoveCertificates("MY", user_.serialHex, nullptr));
  EXPECT_EQ(onDisk(), 0);
}

// Keys an import must take and sign with, whatever their size parity or number of primes, as
// the openssl tool makes them. (16384 bits is accepted as well; making such a key takes
// minutes, too long for a test.)
struct KeyCase {
  const char* name;
  const char* genpkey;  // options of openssl genpkey
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// SignThroughMy: the signature (most significant byte first) of `text` with MD5 by the key of
// the only certificate in MY, as the platform makes it.
std::vector<BYTE> SignThroughMy(const std::string& text) {
  HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
  PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL free = FALSE;
  HCRYPTHASH hash = 0;
  std::vector<BYTE> signature(2048);
  DWORD size = static_cast<DWORD>(signature.size());
  const bool ok =
      cert != nullptr && CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &free) &&
      CryptCreateHash(prov, CALG_MD5, 0, 0, &hash) &&
      CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), 0) &&
      CryptSignHashA(hash, spec, nullptr, 0, signature.data(), &size);
  EXPECT_TRUE(ok) << std::hex << GetLastError() << " " << velmor::crypt::LastFailedCall();
  signature.resize(ok ? size : 0);
  if (hash != 0) CryptDestroyHash(hash);
  if (prov != 0) CryptReleaseContext(prov, 0);
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  return std::vector<BYTE>(signature.rbegin(), signature.rend());
}

class KeySizeTest : public AdminTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeySizeTest, ImportsAndSignsWhatOpensslChecks) {
  const KeyCase& c = GetParam();
  const std::string dir = "cd '" + dir_.string() + "' && ";
  const CommandResult packed = velmor::testing::Run(
      dir + "openssl genpkey -algorithm RSA " + c.genpkey + " -out odd.key && "
            "openssl req -new -x509 -key odd.key -subj '/CN=Odd/OU=QVA' -days 2 -out odd.pem && "
            "openssl pkcs12 -export -inkey odd.key -in odd.pem -passout pass:x -out odd.p12 && "
            "openssl x509 -in odd.pem -pubkey -noout > odd.pub");
  ASSERT_EQ(packed.status, 0) << packed.output;
  ASSERT_TRUE(velmor::admin::ImportPkcs12(ReadFile(dir_ / "odd.p12"), "x", AT_KEYEXCHANGE, "", nullptr))
      << std::hex << GetLastError() << " " << velmor::crypt::LastFailedCall();
  velmor::crypt::DropCaches();  // the key as the store keeps it, not as it was imported
  WriteFile(dir_ / "odd.sig", SignThroughMy("abc"));
  const CommandResult verified = velmor::testing::Run(
      dir + "printf abc | openssl dgst -md5 -verify odd.pub -signature odd.sig");
  EXPECT_EQ(verified.status, 0) << verified.output;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeySizeTest,
    ::testing::Values(KeyCase{"Bits512", "-pkeyopt rsa_keygen_bits:512"},
                      KeyCase{"Bits1023", "-pkeyopt rsa_keygen_bits:1023"},
                      KeyCase{"Bits1025", "-pkeyopt rsa_keygen_bits:1025"},
                      KeyCase{"Bits2047", "-pkeyopt rsa_keygen_bits:2047"},
                      KeyCase{"Bits3000", "-pkeyopt rsa_keygen_bits:3000"},
                      KeyCase{"ThreePrimes", "-pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_primes:3"}),
    [](const auto& p) { return std::string(p.param.name); });

// A file whose only certificate is not its key's: the key does not belong to it, which is
// what the user is told, rather than that the file holds no certificate.
TEST_F(AdminTest, KeyOfAnotherCertificateIsSaidToNotBelong) {
  UniquePtr<BIO> bio(BIO_new_mem_buf(user_.key.privatePem.data(),
                                     static_cast<int>(user_.key.privatePem.size())));
  UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  const unsigned char* p = ca_.der.data();
  UniquePtr<X509> other(d2i_X509(nullptr, &p, static_cast<long>(ca_.der.size())));
  UniquePtr<STACK_OF(X509)> certs(sk_X509_new_null());
  ASSERT_TRUE(key && other && certs);
  ASSERT_GT(sk_X509_push(certs.get(), other.release()), 0);
  // Given as the file's other certificates, not as the key's, since OpenSSL checks those.
  UniquePtr<PKCS12> p12(PKCS12_create("x", nullptr, key.get(), nullptr, certs.get(), 0, 0, 0, 0, 0));
  ASSERT_TRUE(p12);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  ASSERT_GT(n, 0);
  const std::vector<std::uint8_t> pfx(der, der + n);
  OPENSSL_free(der);
  EXPECT_FALSE(velmor::admin::ImportPkcs12(pfx, "x", AT_KEYEXCHANGE, "", nullptr));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  EXPECT_TRUE(List("MY").empty());
}

}  // namespace
