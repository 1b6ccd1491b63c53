// mqtt.so in the real core, with the test camera posting alarms, against a
// real broker started by the test on a free loopback port with its own
// configuration and password file: availability and the last will, alarms
// once each, a broker restart, commands, wrong credentials.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_harness.h"

namespace dvr::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Tests the bridge through real processes. Broker runs mosquitto, LayOut writes the core's folder,
// CoreProcess runs the core, and the tests judge by what Subscriber recorded or the core printed.
// The broker comes first because LayOut needs its port, and a test that uses a Subscriber creates
// it before the core so that early messages are seen. The library's network thread appends to
// Subscriber's lists while the test thread waits on them, both under one mutex. The lists only
// grow, so a condition looks at everything received so far, not just at what is new.
constexpr char kUser[] = "nvr";
constexpr char kPassword[] = "s3cret pass";
// Two topic levels. Discovery topics have room for one level here, so the tests expect this prefix
// there as test_nvr.
constexpr char kPrefix[] = "test/nvr";
// Initialised before main, because the library must be set up before a test calls mosquitto_new.
const int kMosquittoReady = mosquitto_lib_init();

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed before the return so that the broker can bind the port itself.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  return ntohs(a.sin_port);
}

// The name for the broker's "user" line. The result of getpwuid is static storage, so it is copied
// into a string; a uid without a passwd entry gives "root".
std::string UserName() {
  const passwd* p = getpwuid(getuid());
  return p != nullptr ? p->pw_name : "root";
}

// `retained` is the flag as delivered: the broker sets it on a stored message sent because of a
// new subscription, and leaves it clear on one forwarded live, even if that was published as
// retained.
struct Message {
  std::string topic, payload;
  bool retained = false;
};

// A client of the test: subscribes to `filter` with QoS 1 in a session the
// broker keeps (so a broker restart loses nothing for it), records every
// message.
class Subscriber {
 public:
  // The kept session (clean session false) is found again by `id`, so the id must be fixed, and
  // two subscribers on one broker need different ones: a second client with the same id makes the
  // broker drop the first.
  Subscriber(int port, const std::string& filter, const std::string& id = "test-subscriber")
      : filter_(filter) {
    mosq_ = mosquitto_new(id.c_str(), false, this);
    mosquitto_username_pw_set(mosq_, kUser, kPassword);
    // A steady 1 s between attempts, without growth, so the subscriber is soon back after a broker
    // restart.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // Callbacks are plain C function pointers, so the lambdas capture nothing and get the object
    // through the user pointer given to mosquitto_new. They run on the library's thread and are
    // set before connecting, so that the first answer is not missed.
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      auto* s = static_cast<Subscriber*>(self);
      // Runs at every accepted connection, reconnects included. Subscribing again makes the broker
      // resend matching retained messages, so the list can hold the same one more than once.
      if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
      std::lock_guard<std::mutex> hold(s->mu_);
      s->connacks_.push_back(rc);
      s->cv_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard<std::mutex> hold(s->mu_);
      // Topic and payload are copied because the library frees the message after the callback. The
      // payload has no terminating zero, hence the explicit length.
      s->messages_.push_back(
          {m->topic,
           std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
           m->retain});
      s->cv_.notify_all();
    });
    // Only starts the attempt; the thread started next completes it. The constructor therefore
    // returns before there is a connection, and tests wait for messages instead of assuming one.
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  // The order matters: the thread must have ended before the client is destroyed, and before the
  // mutex and lists its callbacks use go away.
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);  // the disconnect ends its loop
    mosquitto_destroy(mosq_);
  }

  // Queued with QoS 1 and not retained; returning does not mean that the broker has the message
  // yet.
  void publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, false);
  }

  // Waits until `done` holds for the messages so far.
  bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
               std::chrono::milliseconds limit = patience()) {
    // `done` is tested at once and after each notification, with mu_ held. It must use the list it
    // is given: calling messages() from it would lock mu_ twice.
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, limit, [&] { return done(messages_); });
  }
  bool waitForConnack(std::chrono::milliseconds limit, int* rc) {
    std::unique_lock<std::mutex> hold(mu_);
    const bool got = cv_.wait_for(hold, limit, [&] { return !connacks_.empty(); });
    if (got) *rc = connacks_.front();
    return got;
  }
  // A copy, so the caller can walk it without the lock while new messages arrive.
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> hold(mu_);
    return messages_;
  }

 private:
  std::string filter_;
  mosquitto* mosq_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  std::vector<int> connacks_;
};

// The broker on a loopback port of its own, with a password file and a
// persistent store in a folder of its own.
class Broker {
 public:
  // `dir` must outlive the broker, since start() reads paths from it again. Configuration, port
  // and store stay the same for the object's life, which lets stop() and start() act as a restart
  // of the same broker.
  explicit Broker(RuntimeDir& dir) : dir_(dir), port_(FreePort()) {
    dir.writeFile("broker/mosquitto.conf", "listener " + std::to_string(port_) +
                                               " 127.0.0.1\n"
                                               "allow_anonymous false\n"
                                               // Started by root the broker would take on another
                                               // user, who cannot read the test's folder.
                                               "user " +
                                               UserName() +
                                               "\n"
                                               "password_file " +
                                               dir.path() +
                                               "/broker/passwd\n"
                                               "persistence true\n"
                                               "persistence_location " +
                                               dir.path() +
                                               "/broker/\n"
                                               "log_dest file " +
                                               dir.path() + "/broker/broker.log\n");
    // Without its create option mosquitto_passwd updates an existing file, so an empty one is made
    // first.
    dir.writeFile("broker/passwd", "");
    EXPECT_EQ(
        runCommand({"mosquitto_passwd", "-b", dir.path() + "/broker/passwd", kUser, kPassword},
                   dir.path(), dir.path() + "/broker/passwd.out", 30s),
        0);
    start();
  }
  ~Broker() { stop(); }

  int port() const { return port_; }

  // Forks and executes the broker, then returns once it accepts connections. The return type must
  // be void for the ASSERT and FAIL macros, which record the failure and leave only this function.
  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      // A process group of its own keeps terminal signals such as Ctrl+C from reaching the broker
      // directly; stop() ends it.
      setpgid(0, 0);
      const std::string out = dir_.path() + "/broker/broker.out";
      // Appending keeps the output from before a restart. The descriptor closes at exec, but its
      // dup2 copies on 1 and 2 do not inherit that flag and stay open.
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      const std::string conf = dir_.path() + "/broker/mosquitto.conf";
      execl(DVR_MOSQUITTO, DVR_MOSQUITTO, "-c", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and buffer flushes that
      // belong to the parent test process.
      _exit(127);
    }
    // Ready once its port takes a connection.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      // A new socket for each try, because a socket's state after a failed connect is unspecified.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return;
      int status = 0;
      // waitpid gives 0 while the child runs. Any other result means it is gone, so a bad
      // configuration fails here at once instead of after 20 s.
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0)
          << "the broker exited: " << dir_.readFile("broker/broker.log");
      std::this_thread::sleep_for(50ms);  // polling a port, not standing in for readiness
    }
    FAIL() << "the broker did not answer within 20 s: " << dir_.readFile("broker/broker.log");
  }

  // SIGTERM: the broker saves its sessions and retained messages.
  void stop() {
    // Makes a second stop() harmless, as when the destructor follows an explicit one. It also
    // keeps -1 away from kill, which would signal every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 200 waits of 50 ms, about 10 s. When the broker exits, this waitpid reaps it and the
    // one after the loop returns -1, not 0, so SIGKILL is used only on a broker that is still
    // running.
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  const RuntimeDir& dir_;
  int port_;
  pid_t pid_ = -1;
};

// A runtime folder with the core, the test camera (an alarm every second or
// so on each of two small streams) and mqtt.so.
void LayOut(RuntimeDir& dir, int port, const std::string& password, const std::string& extra = "") {
  dir.addPlugin("testcam");
  dir.addPlugin("mqtt");
  dir.writeFile("core.xml",
                "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
  // The file ends in a newline that is not part of the password: the broker knows it without one,
  // and the tests expect the login to succeed.
  dir.writeFile("mqtt.password", password + "\n", 0600);
  dir.writeFile("plugins.conf",
                "testcam.streams=2\ntestcam.fps=1\ntestcam.width=16\ntestcam.height=16\n"
                "testcam.audio=0\ntestcam.alarm_s=1\n"
                "mqtt.url=mqtt://127.0.0.1:" +
                    std::to_string(port) +
                    "\n"
                    "mqtt.user=" +
                    std::string(kUser) +
                    "\nmqtt.password_file=mqtt.password\n"
                    "mqtt.prefix=" +
                    kPrefix + "\nmqtt.console_url=http://nvr.example:8480\n" + extra);
}

// Alarm events in order of arrival, marks included. A payload that is not JSON throws and so fails
// the test.
std::vector<json> Alarms(const std::vector<Message>& ms) {
  std::vector<json> out;
  for (const Message& m : ms) {
    if (m.topic == std::string(kPrefix) + "/event/alarm") out.push_back(json::parse(m.payload));
  }
  return out;
}

size_t Count(const std::vector<Message>& ms, const std::string& topic, const std::string& payload) {
  size_t n = 0;
  for (const Message& m : ms) n += m.topic == topic && m.payload == payload;
  return n;
}

// Captures by copy, because the returned function outlives the caller's temporary strings. Once a
// match has arrived the condition stays true, even if a later message on the topic says something
// else.
std::function<bool(const std::vector<Message>&)> Has(const std::string& topic,
                                                     const std::string& payload) {
  return [=](const std::vector<Message>& ms) { return Count(ms, topic, payload) > 0; };
}

// The first reply with this id. Parsing without exceptions turns bad JSON into a value that is not
// an object, which is skipped; a reply without an id counts as -1.
std::optional<json> Reply(const std::vector<Message>& ms, int id) {
  for (const Message& m : ms) {
    if (m.topic != std::string(kPrefix) + "/cmd/reply") continue;
    const json j = json::parse(m.payload, nullptr, false);
    if (j.is_object() && j.value("id", -1) == id) return j;
  }
  return std::nullopt;
}

TEST(MqttBridge, PublishesStateAlarmsOnceTakesCommandsAndDiesOffline) {
  RuntimeDir dir;
  Broker broker(dir);
  // With the recorder (its state asked every second) and the core's memory
  // notice at start (throttling on).
  LayOut(dir, broker.port(), kPassword,
         "mqtt.poll_s=1\nrecorder.segment_s=1\nrecorder.reserve_mb=64\n");
  dir.addPlugin("recorder");
  dir.writeFile("core.xml",
                "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"1\"/>\n</Nvrx>\n");
  const std::string prefix = kPrefix;
  // The discovery topics lie outside the prefix, so the filter takes everything.
  Subscriber sub(broker.port(), "#");
  CoreProcess core(dir);

  ASSERT_TRUE(sub.waitFor(Has(prefix + "/availability", "online"))) << core.console();
  // The core's modules, the test camera's motion sensor and its discovery.
  ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& ms) {
    for (const Message& m : ms) {
      if (m.topic == prefix + "/core" && m.payload.find("\"mqtt.so\"") != std::string::npos)
        return true;
    }
    return false;
  })) << core.console();
  ASSERT_TRUE(sub.waitFor(Has(prefix + "/camera/1/motion", "ON"))) << core.console();
  ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& ms) {
    for (const Message& m : ms) {
      if (m.topic == "homeassistant/binary_sensor/test_nvr/camera_1_motion/config") {
        return json::parse(m.payload)["state_topic"] == prefix + "/camera/1/motion";
      }
    }
    return false;
  }));

  ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& ms) {
    for (const Message& m : ms) {
      if (m.topic == prefix + "/event/memory") return json::parse(m.payload).contains("throttling");
    }
    return false;
  })) << "no memory notice";
  // The recorder's disk use and oldest recording, and their discovery.
  ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& ms) {
    for (const Message& m : ms) {
      if (m.topic != prefix + "/recorder") continue;
      const json r = json::parse(m.payload);
      // A summary without an oldest recording or with no bytes is passed over, and the wait goes
      // on until a later one has both.
      if (r["oldest"].is_number() && r["oldest"].get<int64_t>() <= wallClockUs() &&
          r["bytes"] > 0) {
        return true;
      }
    }
    return false;
  })) << core.console();
  ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& ms) {
    for (const Message& m : ms) {
      if (m.topic == "homeassistant/sensor/test_nvr/recorder_oldest/config") return true;
    }
    return false;
  }));

  // Commands: a log level (seen in core.xml), a mark, and malformed ones.
  sub.publish(prefix + "/cmd", R"({"cmd":"log_level","module":"testcam","level":0,"id":1})");
  sub.publish(prefix + "/cmd", R"({"cmd":"mark","stream":2,"note":"door","id":2})");
  // No id can be read from this one, so its reply is looked for by error text further down, not
  // with Reply.
  sub.publish(prefix + "/cmd", "{not json");
  sub.publish(prefix + "/cmd", R"({"cmd":"reboot","id":4})");
  ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& ms) {
    return Reply(ms, 1) && Reply(ms, 2) && Reply(ms, 4);
  })) << core.console();
  // Taken after the wait, so the three replies are in it and dereferencing them below is valid.
  const std::vector<Message> ms = sub.messages();
  EXPECT_EQ((*Reply(ms, 1))["ok"], true) << *Reply(ms, 1);
  EXPECT_EQ((*Reply(ms, 2))["ok"], true) << *Reply(ms, 2);
  EXPECT_EQ((*Reply(ms, 4))["ok"], false);
  EXPECT_NE((*Reply(ms, 4))["error"].get<std::string>().find("reboot"), std::string::npos);
  ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& ms) {
    for (const Message& m : ms) {
      if (m.topic == std::string(kPrefix) + "/cmd/reply" &&
          m.payload.find("not a JSON object") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << "the malformed command got no error reply";
  // The core applies the delta and publishes (and stores) its new status.
  const auto testcamLine = [&] {
    const std::string xml = dir.readFile("core.xml");
    const size_t at = xml.find("Filename=\"testcam.so\"");
    return at == std::string::npos ? std::string() : xml.substr(at, xml.find('\n', at) - at);
  };
  // The reply can come before the core has rewritten its file, hence the polling. The check after
  // the loop turns a timeout into a failure that shows the file.
  const auto levelLimit = std::chrono::steady_clock::now() + patience();
  while (testcamLine().find("LogLevel=\"0\"") == std::string::npos &&
         std::chrono::steady_clock::now() < levelLimit) {
    std::this_thread::sleep_for(50ms);  // polling a file the core rewrites
  }
  EXPECT_NE(testcamLine().find("LogLevel=\"0\""), std::string::npos) << dir.readFile("core.xml");

  // Alarms: each once, with its link; the mark among them.
  ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& ms) { return Alarms(ms).size() >= 6; }))
      << core.console();
  // Pairs of stream and sequence number. If stream 1 delivers number 7 twice, the second emplace
  // reports false and the test fails.
  std::set<std::pair<int, int>> seen;
  int marks = 0;
  for (const json& a : Alarms(sub.messages())) {
    if (a["kind"] == "mark") {
      // 0x37 is the bridge's own plugin id, the 37 of "Closing 37:mqtt" in the console: the mark
      // must come back as an alarm posted by the bridge. The motion alarms below must carry the
      // camera's id instead.
      marks += a["stream"] == 2 && a["source"] == 0x37;
      continue;
    }
    EXPECT_EQ(a["kind"], "motion");
    EXPECT_EQ(a["state"], "instant");
    // An alarm without a start is an instant, with its capture time as both start and end.
    EXPECT_EQ(a["start"], a["end"]);
    EXPECT_EQ(a["source"], 0x31);
    // rfind with position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(a["link"].get<std::string>().rfind("http://nvr.example:8480/#cam=", 0), 0u) << a;
    EXPECT_TRUE(seen.emplace(a["stream"].get<int>(), a["seq"].get<int>()).second) << "twice: " << a;
  }
  EXPECT_EQ(marks, 1) << "the marked event is published once";

  // A core that dies: the broker publishes its last will.
  core.signal(SIGKILL);
  EXPECT_EQ(core.wait(patience()), 128 + SIGKILL);
  ASSERT_TRUE(sub.waitFor(Has(prefix + "/availability", "offline"))) << core.console();
  // Retained: a client that comes later sees it offline.
  Subscriber late(broker.port(), prefix + "/availability", "late-subscriber");
  EXPECT_TRUE(late.waitFor([&](const std::vector<Message>& ms) {
    return !ms.empty() && ms.back().payload == "offline" && ms.back().retained;
  }));
}

TEST(MqttBridge, BrokerRestartLosesNoAlarm) {
  RuntimeDir dir;
  Broker broker(dir);
  LayOut(dir, broker.port(), kPassword);
  const std::string prefix = kPrefix;
  Subscriber sub(broker.port(), prefix + "/event/#");
  CoreProcess core(dir);
  // Alarms received before the stop prove that the subscription exists, so the broker has a
  // session to save.
  ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& ms) { return Alarms(ms).size() >= 2; }))
      << core.console();

  broker.stop();
  // The pause starts only when the bridge has noticed the loss, so the alarms that follow fall
  // into the outage.
  ASSERT_TRUE(core.waitForConsole("connection lost", patience())) << core.console();
  // The broker stays away for a few of the camera's alarms.
  std::this_thread::sleep_for(underEmulator() ? 6s : 2s);
  broker.start();
  ASSERT_TRUE(core.waitForConsole("events waiting", patience())) << core.console();
  // Counted after the reconnect; two more alarms then show that the flow goes on behind the events
  // that waited.
  const size_t before = Alarms(sub.messages()).size();
  ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& ms) {
    return Alarms(ms).size() >= before + 2;
  })) << core.console();
  core.sendStop();
  EXPECT_EQ(core.wait(patience()), 0);

  // Every alarm of each stream from its first to its last one, none missing.
  std::map<int, std::set<int>> seqs;
  // Sets merge repeats, so a QoS 1 message delivered twice is accepted here; this test is about
  // gaps.
  for (const json& a : Alarms(sub.messages()))
    seqs[a["stream"].get<int>()].insert(a["seq"].get<int>());
  ASSERT_EQ(seqs.size(), 2u);
  for (const auto& [stream, s] : seqs) {
    // Numbers 5 to 9 need 9 - 5 + 1 = 5 entries; with 7 missing the set has 4 and the check fails.
    EXPECT_EQ(static_cast<int>(s.size()), *s.rbegin() - *s.begin() + 1)
        << "stream " << stream << ": alarms " << *s.begin() << ".." << *s.rbegin() << " with "
        << s.size() << " of them";
  }
  // A clean stop is no lost connection.
  const std::string console = core.console();
  EXPECT_NE(console.find("not sent at the stop"), std::string::npos) << console;
  // Searches only from the closing line on, because the broker restart has rightly logged a lost
  // connection before it.
  EXPECT_EQ(console.find("connection lost", console.find("Closing 37:mqtt")), std::string::npos)
      << console;
}

TEST(MqttBridge, QueueBoundKeepsTheNewestAndCountsTheRest) {
  RuntimeDir dir;
  Broker broker(dir);
  LayOut(dir, broker.port(), kPassword, "mqtt.queue=2\n");
  CoreProcess core(dir);
  ASSERT_TRUE(core.waitForConsole("mqtt: connected to", patience())) << core.console();
  broker.stop();
  // The warning proves that more than two alarms came during the outage, so the queue is full when
  // the broker returns and the count below can be exact.
  ASSERT_TRUE(
      core.waitForConsole("events dropped, the oldest first: more than mqtt.queue=2", patience()))
      << core.console();
  broker.start();
  // Exactly the bound waited for the broker.
  ASSERT_TRUE(core.waitForConsole(", 2 events waiting", patience())) << core.console();
  core.sendStop();
  EXPECT_EQ(core.wait(patience()), 0);
}

TEST(MqttBridge, WrongCredentialsAreAnErrorAndRetriedWithBackoff) {
  RuntimeDir dir;
  Broker broker(dir);
  LayOut(dir, broker.port(), "wrong password");
  CoreProcess core(dir);
  // The 2 s delay belongs to a later attempt than the 1 s one, so once it appears the first
  // refusal is already in the console text.
  ASSERT_TRUE(core.waitForConsole("trying again in 2 s", patience())) << core.console();
  const std::string console = core.console();
  EXPECT_NE(console.find("refused the connection: Connection Refused: not authorised. (check "
                         "mqtt.user and the password); trying again in 1 s"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("wrong password"), std::string::npos) << "a password in the log";
  core.sendStop();
  EXPECT_EQ(core.wait(patience()), 0);
}

TEST(MqttBridge, WithoutABrokerOneLineAndNothingElse) {
  RuntimeDir dir;
  dir.addPlugin("mqtt");
  CoreProcess core(dir);
  ASSERT_TRUE(core.waitForConsole("no broker set (mqtt.url); the bridge stays off", patience()))
      << core.console();
  core.sendStop();
  EXPECT_EQ(core.wait(patience()), 0);
  const std::string console = core.console();
  size_t lines = 0;
  for (size_t at = console.find("mqtt"); at != std::string::npos;
       at = console.find("mqtt", at + 1)) {
    // Counts only the bridge's own log prefix. Other hits, such as "mqtt.url" or "mqtt.so", differ
    // at the fifth character and add 0.
    lines += console.compare(at, 6, "mqtt: ") == 0;
  }
  EXPECT_EQ(lines, 1u) << console;
}

}  // namespace
}  // namespace dvr::test
