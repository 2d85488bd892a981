// Certificates for tests: a fresh P-256 key and a self-signed certificate
// for one DNS name, written as PEM.
#pragma once

#include <string>

namespace korva::testing {

// Valid from `from_days` to `to_days` around now; the key is encrypted with
// `password` when one is given. False when something could not be made or
// written.
bool MakeCertificate(const std::string& name, const std::string& cert_path, const std::string& key_path,
                     long from_days = -1, long to_days = 30, const std::string& password = "");

}  // namespace korva::testing
