// The console's TLS: the server context made from a certificate and key in
// PEM files, or from a self-signed pair the console makes at its first
// start and reuses afterwards.
//
// The context speaks TLS 1.2 and 1.3 only, with OpenSSL's default cipher
// list at its default security level, no compression and no renegotiation.
//
// Files (paths relative to the working folder):
//   given:       console.tls_cert (the certificate, then any intermediates)
//                and console.tls_key (the private key; no group or other
//                permission, or the key is refused)
//   self-signed: console.crt and console.key (mode 0600): an EC P-256 key
//                and a certificate naming the host name (and the listen
//                address when it is not a wildcard), valid 10 years. When
//                either file is missing both are made anew.
// Anything wrong with a file (missing, unreadable, not PEM, a key that does
// not belong to the certificate) is an error naming the file and the reason
// OpenSSL gives; a certificate outside its validity dates is a warning.
//
// Thread safety: plain functions; the context they return is shared by the
// server's sessions on its one thread.

#ifndef DVR_SAMPLES_ADMIN_TLS_CONTEXT_H_
#define DVR_SAMPLES_ADMIN_TLS_CONTEXT_H_

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace admin {

inline constexpr char kSelfSignedCert[] = "console.crt";
inline constexpr char kSelfSignedKey[] = "console.key";

struct TlsFiles {
  std::string cert;         // PEM certificate chain
  std::string key;          // PEM private key
  bool selfSigned = false;  // make cert and key when missing
  std::string address;      // the listen address, named in a made certificate
  std::string hostName;     // named in a made certificate
};

struct TlsSetup {
  std::shared_ptr<boost::asio::ssl::context> context;  // null on error
  std::string error;                  // why there is no context
  std::vector<std::string> warnings;  // e.g. an expired certificate
  std::string fingerprint;            // SHA-256 of the certificate, "AB:CD:..."
  bool made = false;                  // a self-signed pair was made now
};

TlsSetup makeTlsContext(const TlsFiles& files);

// The system's host name ("localhost" when it has none).
std::string hostName();

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_TLS_CONTEXT_H_
