// Private keys held in a TPM 2.0: the key file that describes one (a "TSS2 PRIVATE KEY" PEM
// block), the connection to the TPM, and an OpenSSL key whose signatures the TPM makes.
//
// Only the signature itself goes to the TPM: the handshake's digests are computed in software and
// the TPM signs the final digest with the loaded key: ECDSA keys on P-256, P-384 and P-521, and RSA
// keys that allow the raw private operation (the library pads, PKCS #1 v1.5 or PSS). The
// connection to one TPM is shared by every key loaded from it in the process (a TPM without a
// resource manager serves one client at a time and has few object slots), and the TPM's commands
// are serialised on it. The key stays loaded while the OpenSSL key lives; the parent primary key
// is flushed right after the key is loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/config/configtls/tls_config.h"

namespace kes::configtls::internal {

// The fields of a TPM 2.0 key file:
//   TPMKey ::= SEQUENCE { type OBJECT IDENTIFIER, emptyAuth [0] EXPLICIT BOOLEAN OPTIONAL,
//     policy [1] EXPLICIT SEQUENCE OF TPMPolicy OPTIONAL, secret [2] EXPLICIT OCTET STRING OPTIONAL,
//     parent INTEGER, pubkey OCTET STRING, privkey OCTET STRING }
struct TPMKeyFile {
  std::string type;  // the type's OID, dotted ("2.23.133.10.1.3" for a loadable key)
  bool empty_auth = false;
  bool has_policy = false;
  bool has_secret = false;
  uint32_t parent = 0;
  std::string public_area;   // a marshalled TPM2B_PUBLIC
  std::string private_area;  // a marshalled TPM2B_PRIVATE
};

// Decodes the first "TSS2 PRIVATE KEY" block of the PEM text.
Result<TPMKeyFile> DecodeTPMKeyFile(std::string_view pem);

// An open connection to a TPM (shared by the keys loaded from it).
class TPMDevice;

// Opens the TPM named by path: a device path ("/dev/tpmrm0", "/dev/tpm0"), or a TPM interface
// with its settings ("device:/dev/tpmrm0", "swtpm:host=127.0.0.1,port=2321", "mssim:..."). An
// open connection to the same TPM is reused. Errors read
// "failed to open TPM (<path>): <reason>".
Result<std::shared_ptr<TPMDevice>> OpenTPM(const std::string& path);

// Loads the key of the key file into the TPM (recreating its parent primary key under the owner
// hierarchy with owner_auth, or using a persistent parent) and returns an OpenSSL key whose
// private operations the TPM performs with auth. The secrets are only handed to the TPM.
Result<EVPKeyPtr> NewTPMSigner(const std::shared_ptr<TPMDevice>& tpm, const TPMKeyFile& key,
                               std::string_view owner_auth, std::string_view auth);

}  // namespace kes::configtls::internal
