/*
 * Tests the host's command-line parsing, its origin policy, its refusal of unusable listen
 * addresses, and the error manager wrapper that serialises calls from several threads. Option
 * cases go through a helper that puts a program name in front, then check the parsed fields, the
 * help flag and the exact error text. Origin cases are a table run through both `check` and
 * `admits`, which must agree. The last test drives a real `BackendExecutor` through the locked
 * manager while another thread keeps changing the error, and checks that every reply pairs a code
 * with that code's own text.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "executor/backend_executor.h"
#include "host_server.h"
#include "locked_error_manager.h"
#include "origin_policy.h"

namespace {

// Takes the arguments by value so that a program name can be put first: the parser then sees them
// as `main` would, with options from index 1. For example, {"--port", "1"} becomes an argc of 3.
bool parse(std::vector<const char*> args, HostOptions& o, bool& help, std::string& error)
{
    args.insert(args.begin(), "cobot_host");
    return parseHostOptions(static_cast<int>(args.size()), args.data(), o, help, error);
}

TEST(HostOptions, DefaultsAreSafe)
{
    HostOptions o;
    // Starts as true so that the check below shows the parser clears it, rather than leaving it as
    // it was.
    bool help = true;
    std::string error;
    ASSERT_TRUE(parse({}, o, help, error));
    EXPECT_FALSE(help);
    EXPECT_EQ(o.address, "127.0.0.1");
    EXPECT_EQ(o.threads, 1);  // nothing blocks an I/O thread
    EXPECT_EQ(o.ipFile, "/opt/kelvorn/cobot_backend/config/ip.csv");
    EXPECT_EQ(o.recordings, "/opt/kelvorn/recorded_scripts/");
}

TEST(HostOptions, ReadsEveryOption)
{
    HostOptions o;
    bool help = false;
    std::string error;
    // Mixes the "--name value" and "--name=value" forms. Port 0 must be accepted, since a test
    // host asks the system for a free port with it.
    ASSERT_TRUE(parse({"--address", "::1", "--port=0", "--capacity", "3", "--threads", "2", "--ip-file",
                       "/tmp/a.csv", "--recordings", "/tmp/rec"},
                      o, help, error))
        << error;
    EXPECT_EQ(o.address, "::1");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.capacity, 3);
    EXPECT_EQ(o.threads, 2);
    EXPECT_EQ(o.ipFile, "/tmp/a.csv");
    // A trailing slash is added when missing: "/tmp/rec" is stored as "/tmp/rec/".
    EXPECT_EQ(o.recordings, "/tmp/rec/");  // the store joins folder and label directly

    // Reuses `o` and `help` from the parse above. A `--help` after another option still parses
    // successfully and sets the flag.
    ASSERT_TRUE(parse({"--port", "1", "--help"}, o, help, error));
    EXPECT_TRUE(help);
    const std::string usage = hostUsage("cobot_host");
    for (const char* name :
         {"--address", "--port", "--capacity", "--threads", "--ip-file", "--recordings", "--help"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

TEST(HostOptions, ReadsTheClientOptions)
{
    HostOptions o;
    bool help = false;
    std::string error;
    EXPECT_EQ(o.clientTimeout, std::chrono::seconds(5));
    EXPECT_TRUE(o.allowedOrigins.empty());
    // `--allow-origin` may repeat; each value is appended in the order given, and "*" is accepted
    // in the "=" form.
    ASSERT_TRUE(
        parse({"--client-timeout", "12", "--allow-origin", "https://ui.example:8443", "--allow-origin=*"}, o,
              help, error))
        << error;
    EXPECT_EQ(o.clientTimeout, std::chrono::seconds(12));
    EXPECT_EQ(o.allowedOrigins, (std::vector<std::string>{"https://ui.example:8443", "*"}));
}

TEST(HostOptions, RefusesBadValues)
{
    struct Case {
        std::vector<const char*> args;
        std::string error;
    };
    // Each case must fail with exactly this text. An unknown option is named without its "=value",
    // and an empty thread count leaves the message ending after the colon and space.
    const Case bad[] = {
        {{"--port", "65536"}, "bad port: 65536"},
        {{"--port", "-1"}, "bad port: -1"},
        {{"--port", "80x"}, "bad port: 80x"},
        {{"--capacity", "-2"}, "bad capacity: -2"},
        {{"--threads", "0"}, "bad thread count: 0"},
        {{"--threads", ""}, "bad thread count: "},
        {{"--recordings", ""}, "empty recordings folder"},
        {{"--client-timeout", "0"}, "bad client timeout: 0"},
        {{"--client-timeout", "1.5"}, "bad client timeout: 1.5"},
        {{"--allow-origin", "evil.example"}, "bad origin: evil.example (scheme://host[:port] or *)"},
        {{"--allow-origin", "http://a/b"}, "bad origin: http://a/b (scheme://host[:port] or *)"},
        {{"--bogus", "1"}, "unknown option --bogus"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"--port"}, "missing value for --port"},
    };
    for (const auto& k : bad) {
        // Fresh options for each case, so that no value left over from an earlier case can hide a
        // failure.
        HostOptions o;
        bool help = false;
        std::string error;
        EXPECT_FALSE(parse(k.args, o, help, error)) << k.args[0];
        EXPECT_EQ(error, k.error);
    }
}

TEST(OriginPolicy, AdmitsNonBrowsersItsOwnPagesAndTheAllowedOnly)
{
    using V = OriginPolicy::Verdict;
    struct Case {
        const char* listen;
        std::vector<std::string> allowed;
        std::optional<std::string_view> origin;
        const char* host;
        V verdict;
    };
    const std::vector<std::string> none;
    const std::vector<std::string> robotLan = {"http://robot.lan:8080"};
    const Case cases[] = {
        {"127.0.0.1", none, std::nullopt, "127.0.0.1:9002", V::admitted},
        {"127.0.0.1", none, "http://127.0.0.1:8080", "127.0.0.1:9002", V::admitted},
        {"127.0.0.1", none, "http://localhost", "localhost:9002", V::admitted},
        {"127.0.0.1", none, "http://localhost:3000", "127.0.0.1:9002", V::admitted},
        {"127.0.0.1", none, "http://[::1]:3000", "127.0.0.1:9002", V::admitted},
        {"::1", none, "http://127.0.0.2", "[::1]:9002", V::admitted},
        {"127.0.0.1", none, "http://localhost:3000", "LocalHost.:9002", V::admitted},
        {"127.0.0.1", none, "http://localhost:3000", "127.8.9.10", V::admitted},
        {"127.0.0.1", none, "http://evil.example", "127.0.0.1:9002", V::foreignOrigin},
        {"127.0.0.1", none, "null", "127.0.0.1:9002", V::foreignOrigin},
        {"127.0.0.1", none, "", "127.0.0.1:9002", V::foreignOrigin},
        {"127.0.0.1", none, "http://localhost.evil.example", "127.0.0.1:9002", V::foreignOrigin},
        // A foreign name made to resolve to this machine: the page's own origin names it too.
        {"127.0.0.1", none, "http://rebind.test:8000", "rebind.test:9002", V::foreignHost},
        {"127.0.0.1", none, "http://evil.example", "EVIL.example.:9002", V::foreignHost},
        {"127.0.0.1", none, "http://localhost:3000", "localhost.evil.example:9002", V::foreignHost},
        {"127.0.0.1", none, "http://localhost:3000", "", V::foreignHost},
        {"127.0.0.1", none, "http://localhost:3000", "localhost:port", V::foreignHost},
        {"127.0.0.1", none, "http://localhost:3000", "::1", V::foreignHost},
        // Listening on every address: loopback pages are not this host's own by that alone.
        {"0.0.0.0", none, "http://localhost:3000", "192.168.1.5:9002", V::foreignOrigin},
        {"0.0.0.0", none, "http://192.168.1.5:8080", "192.168.1.5:9002", V::admitted},
        {"0.0.0.0", none, "http://[fe80::1]:80", "[FE80::1]:9002", V::admitted},
        // Served by name: only once that name is allowed.
        {"0.0.0.0", none, "https://Robot.LAN", "robot.lan", V::foreignHost},
        {"0.0.0.0", robotLan, "http://robot.lan:8080", "robot.lan:9002", V::admitted},
        {"0.0.0.0", robotLan, "http://Robot.LAN:9000", "ROBOT.lan.:9002", V::admitted},
        {"0.0.0.0", robotLan, "http://robot.lan", "robot.lan.evil.example", V::foreignHost},
        {"0.0.0.0", robotLan, "http://evil.example", "robot.lan:9002", V::foreignOrigin},
        {"0.0.0.0", {"https://ui.example:8443"}, "https://ui.example:8443", "10.0.0.2", V::admitted},
        {"0.0.0.0", {"https://ui.example:8443"}, "https://UI.example:8443", "10.0.0.2", V::admitted},
        {"0.0.0.0", {"https://ui.example:8443"}, "https://ui.example:8443", "ui.example", V::admitted},
        {"0.0.0.0", {"https://ui.example:8443"}, "https://ui.example", "10.0.0.2", V::foreignOrigin},
        {"0.0.0.0", {"https://ui.example:8443"}, "http://ui.example:8443", "10.0.0.2", V::foreignOrigin},
        {"0.0.0.0", {"https://ui.example:8443"}, "https://ui.example:8443", "robot.lan", V::foreignHost},
        {"0.0.0.0", {"https://ui.example"}, "https://ui.example:443", "10.0.0.2", V::admitted},
        {"0.0.0.0", {"*"}, "http://evil.example", "robot.lan", V::admitted},
        {"0.0.0.0", {"*"}, "null", "rebind.test", V::admitted},
        {"0.0.0.0", none, std::nullopt, "rebind.test", V::admitted},  // not a browser
    };
    for (const auto& k : cases) {
        // Names the listen address, origin and Host in any failure, so that a failing row of the
        // table can be found.
        SCOPED_TRACE(std::string(k.listen) + " " + std::string(k.origin.value_or("(none)")) + " " + k.host);
        const OriginPolicy policy(k.listen, k.allowed);
        EXPECT_EQ(policy.check(k.origin, k.host), k.verdict);
        // `admits` must be exactly `check` returning `admitted`, so the two entry points cannot
        // disagree.
        EXPECT_EQ(policy.admits(k.origin, k.host), k.verdict == V::admitted);
    }
}

TEST(HostServer, RefusesAnAddressItCannotListenOn)
{
    // One string is not an IP address at all. The other is a well-formed address from a block
    // reserved for documentation, which a local interface would not normally hold, so binding to
    // it fails.
    for (const char* address : {"not-an-address", "192.0.2.1"}) {
        HostOptions o;
        o.address = address;
        o.port = 0;
        HostServer host(o);
        EXPECT_FALSE(host.start()) << address;
        EXPECT_FALSE(host.lastError().empty());
        // `stop` is called after a failed `start` too, so that path must cope with a host that
        // never listened.
        host.stop();
    }
}

TEST(LockedErrorManager, ForwardsEveryCallAndSerialisesThem)
{
    auto inner = std::make_shared<ErrorManager>();
    // The message map is filled before use; `getErrorMsg` below relies on it for the text of
    // `connection_lost`.
    inner->setupErrorMap();
    LockedErrorManager locked(inner);
    EXPECT_TRUE(locked.isErrorFree());
    locked.updateError(MivoErrors::connection_lost);
    // The change is seen through `inner`, which shows the wrapper forwards to the shared object
    // rather than keeping its own state.
    EXPECT_FALSE(inner->isErrorFree());
    EXPECT_EQ(locked.getErrorCode(), MivoErrors::connection_lost);
    EXPECT_EQ(locked.getErrorMsg(),
              "Abrupt loss of connection. Please click on 'Clear Error' to proceed further.");
    locked.clearError();
    EXPECT_TRUE(inner->isErrorFree());

    // Connections on different I/O threads raise, read and clear at once; under
    // ThreadSanitizer an unserialised call shows as a race on the manager's members.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&locked, t] {
            for (int i = 0; i < 2000; ++i) {
                // `(i + t) % 3` offsets each thread's operation: at i = 0, threads 0 to 3 do
                // update, clear, read and update. Raising, clearing and reading therefore overlap
                // at every step.
                if ((i + t) % 3 == 0)
                    locked.updateError(MivoErrors::connect_failed);
                else if ((i + t) % 3 == 1)
                    locked.clearError();
                else if (!locked.isErrorFree())
                    (void)locked.getErrorMsg();
                (void)locked.getErrorCode();
            }
        });
    for (auto& th : threads)
        th.join();
    // The threads finish in any order, so the error is cleared once more before checking that the
    // manager is error free.
    locked.clearError();
    EXPECT_TRUE(locked.isErrorFree());
}

// Connections on several threads share one error manager; every reply must pair a code with
// its own text, even while another connection changes the error between the reads.
TEST(LockedErrorManager, EveryReplyPairsACodeWithItsOwnText)
{
    // `mkdtemp` replaces the X's in place, giving a fresh folder for the IP file and the
    // recordings.
    char pattern[] = "/tmp/cobot_snapshot_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    auto inner = std::make_shared<ErrorManager>();
    inner->setupErrorMap();
    // The executor gets the locked wrapper as its interface, so its reads and the other thread's
    // writes go through the same lock.
    std::shared_ptr<ErrorManagerInterface> shared = std::make_shared<LockedErrorManager>(inner);

    // Silences the executor's console output; the captured text is thrown away after the block.
    testing::internal::CaptureStdout();
    {
        BackendExecutor executor((dir / "ip.csv").string(), dir.string() + "/");
        ASSERT_TRUE(executor.setup(shared));
        std::atomic<bool> done{false};
        std::thread other([&] {
            while (!done.load(std::memory_order_relaxed)) {
                // Alternates two codes without pause, so a reply that read its code and its text
                // at different moments would pair the code of one with the text of the other.
                shared->updateError(MivoErrors::connect_failed);
                shared->updateError(MivoErrors::empty_input);
            }
        });
        // Matches the code and description in the reply's exact layout: a newline and two spaces
        // between them. Replies without an error block are skipped below.
        const std::regex error("\"code\": ([0-9]+),\n  \"description\": \"([^\"]*)\"");
        int checked = 0, mismatched = 0;
        for (int i = 0; i < 3000; ++i) {
            ExecTaskStruct task;
            ExecDataStruct data;
            task.type = exec_handle_request;
            task.message = "{\"meta\": {\"action\": 0}}";
            // A request is handled first, and only then is its response fetched into `data`.
            ASSERT_TRUE(executor.execute(task, data));
            task.type = exec_get_response;
            ASSERT_TRUE(executor.execute(task, data));
            std::smatch m;
            if (!std::regex_search(data.message, m, error))
                continue;
            ++checked;
            const auto code = static_cast<MivoErrors::Code>(std::stoi(m[1]));
            // A fresh manager for each reply gives the text that truly belongs to the parsed code,
            // apart from the shared one that keeps changing.
            ErrorManager reference;
            reference.setupErrorMap();
            reference.updateError(code);
            mismatched += m[2] != reference.getErrorMsg() ? 1 : 0;
        }
        done = true;
        other.join();
        EXPECT_TRUE(executor.terminate());
        // At least one reply must have carried an error, or the pairing check would have passed
        // without testing anything.
        EXPECT_GT(checked, 0);
        EXPECT_EQ(mismatched, 0) << "of " << checked;
    }
    testing::internal::GetCapturedStdout();
    std::error_code ec;
    // The `error_code` overload keeps a failed cleanup from throwing at the end of the test.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
