// The console over TLS against the real core with admin.so: the protocol
// versions it accepts (with openssl s_client as the peer), the self-signed
// pair made once and its fingerprint, wrong TLS files and LAN addresses that
// keep it from listening, and the log stream, the connection limit, the idle
// time-outs and an export over TLS (with a TLS client of the test's own).

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "test_http_client.h"
#ifdef DVR_H264_FIXTURE
#include "recordings_fixture.h"
#endif

namespace admin::test {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// A TLS connection to 127.0.0.1:port (the certificate is not checked: the
// s_client cases check it); every call has a time-out.
class TlsConnection {
 public:
  explicit TlsConnection(uint16_t port) : ctx_(ssl::context::tls_client), stream_(io_, ctx_) {
    boost::system::error_code result = net::error::would_block;
    stream_.next_layer().async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                       [&](boost::system::error_code ec) {
                                         if (ec) {
                                           result = ec;
                                           return;
                                         }
                                         stream_.async_handshake(ssl::stream_base::client,
                                                                 [&](boost::system::error_code hs) { result = hs; });
                                       });
    run(std::chrono::seconds(10));
    if (result) throw std::runtime_error("TLS connect: " + result.message());
  }

  void send(const std::string& bytes) {
    boost::system::error_code result = net::error::would_block;
    net::async_write(stream_, net::buffer(bytes), [&](boost::system::error_code ec, size_t) { result = ec; });
    run(std::chrono::seconds(10));
    if (result) throw std::runtime_error("TLS send: " + result.message());
  }

  // Reads until the text holds `needle`, the peer closes or `timeout` passes.
  std::string readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (received_.find(needle) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < end) {
      readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    return received_;
  }
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    return closed_;
  }
  const std::string& received() const { return received_; }

 private:
  void run(std::chrono::milliseconds timeout) {
    io_.restart();
    io_.run_for(timeout);
    if (!io_.stopped()) {
      stream_.next_layer().cancel();
      io_.restart();
      io_.run();
    }
  }
  void readSome(std::chrono::milliseconds timeout) {
    std::vector<char> chunk(64 * 1024);
    stream_.async_read_some(net::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
      received_.append(chunk.data(), n);
      if (ec && ec != net::error::operation_aborted) closed_ = true;
    });
    run(timeout);
  }

  net::io_context io_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  std::string received_;
  bool closed_ = false;
};

// An HTTP answer read whole from a connection that closed after it.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

Answer parse(const std::string& raw) {
  Answer a;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  return a;
}

Answer tlsRequest(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                  const std::string& body = {}) {
  TlsConnection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  c.send(req + "\r\n" + body);
  if (!c.closedWithin(patience())) throw std::runtime_error("no end of the answer to " + target);
  return parse(c.received());
}

Answer tlsGet(uint16_t port, const std::string& target, const Headers& headers = {}) {
  return tlsRequest(port, "GET", target, headers);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port nothing listens on now (any address).
uint16_t freePort() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

bool listening(uint16_t port) {
  try {
    RawConnection probe(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A key and a self-signed certificate that expired a day ago, as PEM files
// `name`.crt and `name`.key (0600) in `dir`.
void writeExpiredPair(const std::string& dir, const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert, nullptr);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
  X509_set_pubkey(cert, key);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = fopen((dir + "/" + name + ".crt").c_str(), "w");
  FILE* k = fopen((dir + "/" + name + ".key").c_str(), "w");
  ASSERT_TRUE(c != nullptr && k != nullptr);
  fchmod(fileno(k), 0600);
  EXPECT_EQ(PEM_write_X509(c, cert), 1);
  EXPECT_EQ(PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  fclose(c);
  fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The console of `c`, launched with `settings`, serving HTTPS: its port.
uint16_t launchTls(Console& c, const std::string& settings) {
  c.launch(settings);
  c.awaitPort();
  if (!c.core().waitForConsole("admin console at https://")) {
    throw std::runtime_error("no HTTPS console; console:\n" + c.core().console());
  }
  return c.port();
}

// openssl s_client sends `request` and prints what comes back; its exit
// status, with the answer in `out` and the diagnostics in `err`.
struct SClient {
  int status = -1;
  std::string out, err;
};
SClient sClient(Console& c, const std::string& args, const std::string& request) {
  const std::string dir = c.dir().path();
  c.dir().writeFile("sclient.req", request);
  const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(c.port()) +
                          " -brief -ign_eof " + args + " < sclient.req > sclient.out 2> sclient.err";
  SClient r;
  r.status = dvr::test::runCommand({"sh", "-c", cmd}, dir, dir + "/sclient.log", patience());
  r.out = slurp(dir + "/sclient.out");
  r.err = slurp(dir + "/sclient.err");
  return r;
}

// A self-signed pair made at first start: TLS 1.2 and 1.3 answered with a
// certificate that verifies against console.crt for 127.0.0.1, TLS 1.1 and
// plain HTTP refused; the pair and its logged fingerprint stay at the next
// start.
TEST(AdminTls, SelfSignedPairServesTls12And13Only) {
  Console c;
  launchTls(c, "console.port=0\nconsole.tls_self_signed=1\n");
  struct stat key {}, cert {};
  ASSERT_EQ(stat((c.dir().path() + "/console.key").c_str(), &key), 0);
  ASSERT_EQ(stat((c.dir().path() + "/console.crt").c_str(), &cert), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  // The fingerprint logged is the certificate's, as openssl computes it.
  const std::string log = c.dir().path() + "/fp.txt";
  ASSERT_EQ(dvr::test::runCommand({"openssl", "x509", "-in", "console.crt", "-noout", "-fingerprint", "-sha256"},
                                  c.dir().path(), log, patience()),
            0);
  std::string fingerprint = slurp(log);
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint = fingerprint.substr(0, fingerprint.find('\n'));
  ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
  const std::string logged = "admin console serves HTTPS on 127.0.0.1:" + std::to_string(c.port()) +
                             " (certificate SHA-256 fingerprint " + fingerprint + ")";
  EXPECT_TRUE(c.core().waitForConsole(logged)) << c.core().console();
  EXPECT_NE(c.core().console().find("admin console made a self-signed certificate"), std::string::npos);

  const std::string get =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + c.token() +
      "\r\n\r\n";
  const std::string verify = " -CAfile console.crt -verify_return_error -verify_ip 127.0.0.1";
  for (const char* version : {"1.2", "1.3"}) {
    const SClient s = sClient(c, std::string(version) == "1.2" ? "-tls1_2" + verify : "-tls1_3" + verify, get);
    EXPECT_EQ(s.status, 0) << version << ": " << s.err;
    EXPECT_NE(s.err.find(std::string("Protocol version: TLSv") + version), std::string::npos) << s.err;
    EXPECT_EQ(parse(s.out).status, 200) << version << ": " << s.out.substr(0, 300);
  }
  // The client offers TLS 1.1 only (with the ciphers it needs allowed): the
  // server answers with a protocol_version alert.
  const SClient old = sClient(c, "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", get);
  EXPECT_NE(old.status, 0);
  EXPECT_NE(old.err.find("alert protocol version"), std::string::npos) << old.err;
  EXPECT_EQ(old.out.find("HTTP/1.1"), std::string::npos) << old.out;
  // Plain HTTP gets no answer on the TLS port.
  RawConnection plain(c.port());
  plain.send(get);
  EXPECT_TRUE(plain.closedWithin(patience()));
  EXPECT_EQ(plain.received().find("HTTP/1.1"), std::string::npos) << plain.received();
  EXPECT_EQ(c.stop(), 0);

  const std::string pair = c.dir().readFile("console.crt") + c.dir().readFile("console.key");
  launchTls(c, "");
  EXPECT_TRUE(c.core().waitForConsole(" (certificate SHA-256 fingerprint " + fingerprint + ")"))
      << c.core().console();
  EXPECT_EQ(c.core().console().find("made a self-signed certificate"), std::string::npos);
  EXPECT_EQ(c.dir().readFile("console.crt") + c.dir().readFile("console.key"), pair);
  EXPECT_EQ(tlsGet(c.port(), "/api/status", c.auth()).status, 200);
  EXPECT_EQ(c.stop(), 0);
}

// Wrong TLS files: an Error naming the file and the reason, and no listener
// at all (not plain HTTP instead); the core runs on.
TEST(AdminTls, WrongFilesKeepTheConsoleFromListening) {
  Console c;
  const std::string dir = c.dir().path();
  for (const char* name : {"a", "b"}) {
    const std::string n = name;
    ASSERT_EQ(dvr::test::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                                     "/CN=127.0.0.1", "-keyout", n + ".key", "-out", n + ".crt"},
                                    dir, dir + "/req.log", patience()),
              0)
        << c.dir().readFile("req.log");
    chmod((dir + "/" + n + ".key").c_str(), 0600);
  }
  c.dir().writeFile("garbage.key", "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n",
                    0600);
  c.dir().writeFile("open.key", c.dir().readFile("a.key"), 0644);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const uint16_t port = freePort();
  struct Case {
    const char* files;
    const char* error;  // part of the Error line
  } cases[] = {
      {"console.tls_cert=missing.crt\nconsole.tls_key=a.key\n",
       "admin console does not listen: console.tls_cert missing.crt: cannot open: No such file or directory"},
      {"console.tls_cert=a.crt\nconsole.tls_key=garbage.key\n",
       "admin console does not listen: console.tls_key garbage.key: not a PEM private key: "},
      {"console.tls_cert=a.crt\nconsole.tls_key=b.key\n",
       "admin console does not listen: console.tls_key b.key is not the key of the certificate in "
       "console.tls_cert a.crt: "},
      {"console.tls_cert=a.crt\nconsole.tls_key=open.key\n",
       "admin console does not listen: console.tls_key open.key may be read by others (mode 0644)"},
      {"console.tls_cert=a.key\nconsole.tls_key=a.key\n",
       "admin console does not listen: console.tls_cert a.key: not a PEM certificate: "},
      {"console.tls_cert=a.crt\n", "admin console does not listen: console.tls_cert is set without console.tls_key"},
      {"console.tls_cert=fifo\nconsole.tls_key=a.key\n",
       "admin console does not listen: console.tls_cert fifo: not a regular file"},
  };
  for (const Case& k : cases) {
    c.launch("console.port=" + std::to_string(port) + "\n" + k.files);
    EXPECT_TRUE(c.core().waitForConsole(k.error)) << k.files << c.core().console();
    EXPECT_FALSE(c.dir().exists("admin.port")) << k.files;
    EXPECT_FALSE(listening(port)) << k.files;
    EXPECT_EQ(c.stop(), 0) << k.files;
  }
  // The good pair serves, on loopback with an Info line.
  c.launch("console.port=" + std::to_string(port) + "\nconsole.tls_cert=a.crt\nconsole.tls_key=a.key\n");
  c.awaitPort();
  EXPECT_TRUE(c.core().waitForConsole("admin console at https://127.0.0.1:" + std::to_string(port) + "/"))
      << c.core().console();
  EXPECT_EQ(tlsGet(port, "/").status, 200);
  EXPECT_EQ(c.stop(), 0);
  // An expired certificate is used, with a Warning.
  writeExpiredPair(dir, "old");
  c.launch("console.port=" + std::to_string(port) + "\nconsole.tls_cert=old.crt\nconsole.tls_key=old.key\n");
  c.awaitPort();
  EXPECT_TRUE(c.core().waitForConsole("admin console: console.tls_cert old.crt expired on ")) << c.core().console();
  EXPECT_TRUE(c.core().waitForConsole(": browsers will refuse it"));
  EXPECT_EQ(tlsGet(port, "/").status, 200);
  EXPECT_EQ(c.stop(), 0);
}

// A LAN address needs TLS unless plain HTTP is asked for; the start Warning
// says which.
TEST(AdminTls, LanAddressNeedsTlsOrPlainHttpAsked) {
  Console c;
  const uint16_t port = freePort();
  const std::string lan = "console.address=0.0.0.0\nconsole.port=" + std::to_string(port) + "\n";
  c.launch(lan);
  EXPECT_TRUE(c.core().waitForConsole(
      "admin console does not listen on 0.0.0.0: an address other than loopback needs HTTPS "
      "(console.tls_cert and console.tls_key, or console.tls_self_signed=1), or console.plain_http=1"))
      << c.core().console();
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(c.stop(), 0);

  c.start(lan + "console.plain_http=1\n");
  EXPECT_TRUE(c.core().waitForConsole("admin console serves plain HTTP on 0.0.0.0:" + std::to_string(port)));
  EXPECT_NE(c.core().console().find("passwords, pictures and recordings cross the network readable"),
            std::string::npos);
  EXPECT_EQ(c.stop(), 0);

  launchTls(c, lan + "console.tls_self_signed=1\nconsole.plain_http=1\n");
  EXPECT_TRUE(c.core().waitForConsole("admin console serves HTTPS on 0.0.0.0:" + std::to_string(port) +
                                      " (certificate SHA-256 fingerprint "));
  EXPECT_TRUE(c.core().waitForConsole("console.plain_http=1 is ignored: the console serves HTTPS"));
  EXPECT_EQ(tlsGet(port, "/api/events", c.auth()).status, 200);
  EXPECT_EQ(c.stop(), 0);
}

// Over TLS: the log stream, the 503 beyond the connection limit (after the
// handshake), the idle time-out of a connection that sends no request after
// its handshake and of one that never handshakes.
TEST(AdminTls, LogStreamLimitAndIdleTimeOuts) {
  Console c;
  launchTls(c, "console.port=0\nconsole.tls_self_signed=1\nconsole.max_connections=3\n"
               "console.max_log_streams=1\nconsole.idle_s=3\n");
  TlsConnection stream(c.port());
  stream.send("GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token() + "\r\n\r\n");
  EXPECT_NE(stream.readUntil("event: log", patience()).find("event: log"), std::string::npos)
      << stream.received();
  EXPECT_EQ(stream.received().substr(0, 15), "HTTP/1.1 200 OK");
  const auto t0 = std::chrono::steady_clock::now();
  TlsConnection quiet(c.port());
  RawConnection silent(c.port());
  // The connections are accepted in order: the fourth is over the limit.
  TlsConnection fourth(c.port());
  ASSERT_TRUE(fourth.closedWithin(patience()));
  const Answer busy = parse(fourth.received());
  EXPECT_EQ(busy.status, 503) << fourth.received();
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_TRUE(quiet.closedWithin(patience()));
  EXPECT_EQ(quiet.received(), "");
  EXPECT_TRUE(silent.closedWithin(patience()));
  EXPECT_EQ(silent.received(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
  // The log stream, which writes, stays.
  EXPECT_FALSE(stream.closedWithin(100ms));
  EXPECT_EQ(c.stop(), 0);
}

#ifdef DVR_H264_FIXTURE
// An export of about 40 of the server's chunks over TLS arrives whole, and a
// Range of it is the same bytes.
TEST(AdminTls, ExportArrivesWholeAndInRanges) {
  Console c;
  std::vector<AccessUnit> units, once = readAnnexB(DVR_H264_FIXTURE);
  for (int i = 0; i < 100; ++i) units.insert(units.end(), once.begin(), once.end());
  const int64_t t0 = (wallClockUs() - 3600'000'000) / 1'000'000 * 1'000'000;
  writeRecording(c.dir().path() + "/store", 1, t0, 20'000, units);
  c.dir().writeFile("plugins.conf", "recorder.root=store\n");
  launchTls(c, "console.port=0\nconsole.tls_self_signed=1\n");
  const std::string path = "/api/recordings/1/export.mp4?from=" + std::to_string(t0) +
                           "&to=" + std::to_string(t0 + 20'000 * static_cast<int64_t>(units.size()));
  const Headers token = c.auth();
  const Answer whole = tlsGet(c.port(), path, token);
  ASSERT_EQ(whole.status, 200) << whole.head << whole.body.substr(0, 300);
  EXPECT_EQ(std::to_string(whole.body.size()), whole.header("Content-Length"));
  EXPECT_GT(whole.body.size(), 2'000'000u);
  EXPECT_EQ(whole.body.substr(4, 4), "ftyp");
  Headers range = token;
  range.emplace_back("Range", "bytes=1000000-1999999");
  const Answer part = tlsGet(c.port(), path, range);
  ASSERT_EQ(part.status, 206) << part.head;
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000000-1999999/" + std::to_string(whole.body.size()));
  EXPECT_TRUE(part.body == whole.body.substr(1'000'000, 1'000'000));
  EXPECT_EQ(c.stop(), 0);
}

// The cost of TLS on an export: one export of about 20 MB fetched over TLS
// and plain HTTP from two consoles on one store, alternately, in one run.
// A measurement, not a check: run it with
//   admin_tls_test --gtest_also_run_disabled_tests --gtest_filter='*ExportCost*'
// A login over HTTPS: the session cookie is Secure, and the cross-site
// check wants the https origin of the console, not the http one.
TEST(AdminTls, ALoginOverHttpsGetsASecureCookie) {
  Console c;
  {
    const char* emulator = std::getenv("DVR_EMULATOR");
    const std::string add = std::string(emulator != nullptr ? emulator : "") + " " + DVR_USER_TOOL + " --dir '" +
                            c.dir().path() +
                            "' add ann --role admin --iterations 10000 >/dev/null";
    FILE* tool = popen(add.c_str(), "w");
    ASSERT_NE(tool, nullptr);
    fputs("ann's secret\n", tool);
    ASSERT_EQ(pclose(tool), 0);
  }
  launchTls(c, "console.port=0\nconsole.tls_self_signed=1\n");
  const std::string self = "127.0.0.1:" + std::to_string(c.port());
  const std::string body = R"({"user": "ann", "password": "ann's secret"})";
  EXPECT_EQ(tlsRequest(c.port(), "POST", "/api/session", {{"Origin", "http://" + self}}, body).status, 403);
  const Answer in = tlsRequest(c.port(), "POST", "/api/session", {{"Origin", "https://" + self}}, body);
  ASSERT_EQ(in.status, 200) << in.head << in.body;
  const std::string cookie = in.header("Set-Cookie");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_EQ(tlsGet(c.port(), "/api/session", {{"Cookie", cookie.substr(0, cookie.find(';'))}}).status, 200);
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminTls, DISABLED_ExportCostOverTlsAgainstPlain) {
  Console tls, plain;
  std::vector<AccessUnit> units, once = readAnnexB(DVR_H264_FIXTURE);
  for (int i = 0; i < 760; ++i) units.insert(units.end(), once.begin(), once.end());
  const int64_t t0 = (wallClockUs() - 7200'000'000) / 1'000'000 * 1'000'000;
  const std::string store = tls.dir().path() + "/store";
  writeRecording(store, 1, t0, 20'000, units);
  tls.dir().writeFile("plugins.conf", "recorder.root=store\n");
  plain.dir().writeFile("plugins.conf", "recorder.root=" + store + "\n");
  launchTls(tls, "console.port=0\nconsole.tls_self_signed=1\n");
  plain.start();
  const std::string request = "GET /api/recordings/1/export.mp4?from=" + std::to_string(t0) + "&to=" +
                              std::to_string(t0 + 20'000 * static_cast<int64_t>(units.size())) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer ";
  const auto fetch = [&](Console& c, bool overTls, size_t& bytes) {
    const auto start = std::chrono::steady_clock::now();
    std::string raw;
    if (overTls) {
      TlsConnection conn(c.port());
      conn.send(request + c.token() + "\r\n\r\n");
      EXPECT_TRUE(conn.closedWithin(patience() * 6));
      raw = conn.received();
    } else {
      RawConnection conn(c.port());
      conn.send(request + c.token() + "\r\n\r\n");
      EXPECT_TRUE(conn.closedWithin(patience() * 6));
      raw = conn.received();
    }
    const Answer a = parse(raw);
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_EQ(std::to_string(a.body.size()), a.header("Content-Length"));
    bytes = a.body.size();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  size_t bytes = 0;
  fetch(tls, true, bytes);  // both exports made and cached
  fetch(plain, false, bytes);
  std::vector<double> overTls, overPlain;
  for (int i = 0; i < 7; ++i) {
    overTls.push_back(fetch(tls, true, bytes));
    overPlain.push_back(fetch(plain, false, bytes));
  }
  std::sort(overTls.begin(), overTls.end());
  std::sort(overPlain.begin(), overPlain.end());
  const double t = overTls[overTls.size() / 2], p = overPlain[overPlain.size() / 2];
  std::printf("admin: export of %.1f MB, median of %zu fetches: plain HTTP %.1f ms, TLS %.1f ms, "
              "TLS/plain %.2f\n",
              static_cast<double>(bytes) / 1e6, overTls.size(), p, t, t / p);
  EXPECT_EQ(tls.stop(), 0);
  EXPECT_EQ(plain.stop(), 0);
}
#endif

}  // namespace
}  // namespace admin::test
