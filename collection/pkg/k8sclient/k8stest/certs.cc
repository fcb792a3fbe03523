/*
 * Makes a small certificate chain with OpenSSL: a self-signed CA, then a server and a client
 * certificate signed by it. One builder makes all three, its arguments choosing between CA and
 * leaf and between server and client use. The CA has to exist first, because both leaves need its
 * name and key. The results leave as PEM strings, while smart pointers free the OpenSSL objects.
 */
#include "collection/pkg/k8sclient/k8stest/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kes::k8sclient::k8stest {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// X509_add_ext stores a copy, so ext is freed whether or not it was added. The "hash" key
// identifier is computed from the subject's public key, so that key must be set on cert before
// this runs.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuer_key (self-signed when issuer is null).
Cert NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExt(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            AddExt(cert.get(), signer, NID_key_usage,
                   ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment") &&
            AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // For a leaf, a san marks a server certificate; without one it is for client use.
  if (ok && !ca) ok = AddExt(cert.get(), signer, NID_ext_key_usage, san != nullptr ? "serverAuth" : "clientAuth");
  if (ok && san != nullptr) ok = AddExt(cert.get(), signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above.
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string ToPEM(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the bytes are copied before bio frees it.
  return std::string(data, static_cast<size_t>(n));
}

std::string ToPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TestCerts> MakeTestCerts(const std::string& client_user) {
  Key ca_key = NewKey(), server_key = NewKey(), client_key = NewKey();
  if (!ca_key || !server_key || !client_key) return NewError("failed to generate test keys");
  Cert ca = NewCert(ca_key.get(), "k8stest-ca", nullptr, nullptr, true, nullptr, 1);
  if (!ca) return NewError("failed to make the test CA");
  Cert server = NewCert(server_key.get(), "k8stest-apiserver", ca.get(), ca_key.get(), false,
                        "IP:127.0.0.1,DNS:localhost", 2);
  // The client's common name is the user name; serials 1 to 3 keep the certificates of this CA
  // distinct.
  Cert client = NewCert(client_key.get(), client_user.c_str(), ca.get(), ca_key.get(), false, nullptr, 3);
  if (!server || !client) return NewError("failed to make the test certificates");
  TestCerts out;
  out.ca_pem = ToPEM(ca.get());
  out.server_cert_pem = ToPEM(server.get());
  out.server_key_pem = ToPEM(server_key.get());
  out.client_cert_pem = ToPEM(client.get());
  out.client_key_pem = ToPEM(client_key.get());
  out.client_user = client_user;
  return out;
}

}  // namespace kes::k8sclient::k8stest
