// A throwaway certificate authority made at run time: a CA, a server certificate for 127.0.0.1
// and localhost, and a client certificate, all PEM, all with fresh P-256 keys.
#pragma once

#include <string>

#include "core/base/result.h"

namespace kes::k8sclient::k8stest {

struct TestCerts {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;  // subject CN = client_user
  std::string client_key_pem;
  std::string client_user;
};

Result<TestCerts> MakeTestCerts(const std::string& client_user = "test-user");

}  // namespace kes::k8sclient::k8stest
