#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_server.h"
#include "locked_error_manager.h"

namespace {

bool parse(std::vector<const char*> args, HostOptions& o, bool& help, std::string& error)
{
    args.insert(args.begin(), "cobot_host");
    return parseHostOptions(static_cast<int>(args.size()), args.data(), o, help, error);
}

TEST(HostOptions, DefaultsAreSafe)
{
    HostOptions o;
    bool help = true;
    std::string error;
    ASSERT_TRUE(parse({}, o, help, error));
    EXPECT_FALSE(help);
    EXPECT_EQ(o.address, "127.0.0.1");
    EXPECT_GT(o.threads, 1);
    EXPECT_EQ(o.ipFile, "/opt/kelvorn/cobot_backend/config/ip.csv");
    EXPECT_EQ(o.recordings, "/opt/kelvorn/recorded_scripts/");
}

TEST(HostOptions, ReadsEveryOption)
{
    HostOptions o;
    bool help = false;
    std::string error;
    ASSERT_TRUE(parse({"--address", "::1", "--port=0", "--capacity", "3", "--threads", "2", "--ip-file",
                       "/tmp/a.csv", "--recordings", "/tmp/rec"},
                      o, help, error))
        << error;
    EXPECT_EQ(o.address, "::1");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.capacity, 3);
    EXPECT_EQ(o.threads, 2);
    EXPECT_EQ(o.ipFile, "/tmp/a.csv");
    EXPECT_EQ(o.recordings, "/tmp/rec/");  // the store joins folder and label directly

    ASSERT_TRUE(parse({"--port", "1", "--help"}, o, help, error));
    EXPECT_TRUE(help);
    const std::string usage = hostUsage("cobot_host");
    for (const char* name :
         {"--address", "--port", "--capacity", "--threads", "--ip-file", "--recordings", "--help"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

TEST(HostOptions, RefusesBadValues)
{
    const std::vector<std::vector<const char*>> bad = {
        {"--port", "65536"},  {"--port", "-1"},   {"--port", "80x"},
        {"--capacity", "-2"}, {"--threads", "0"}, {"--threads", ""},
        {"--recordings", ""}, {"--bogus", "1"},   {"--port"},
    };
    for (const auto& args : bad) {
        HostOptions o;
        bool help = false;
        std::string error;
        EXPECT_FALSE(parse(args, o, help, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(HostServer, RefusesAnAddressItCannotListenOn)
{
    for (const char* address : {"not-an-address", "192.0.2.1"}) {
        HostOptions o;
        o.address = address;
        o.port = 0;
        HostServer host(o);
        EXPECT_FALSE(host.start()) << address;
        EXPECT_FALSE(host.lastError().empty());
        host.stop();
    }
}

TEST(LockedErrorManager, ForwardsEveryCallAndSerialisesThem)
{
    auto inner = std::make_shared<ErrorManager>();
    inner->setupErrorMap();
    LockedErrorManager locked(inner);
    EXPECT_TRUE(locked.isErrorFree());
    locked.updateError(MivoErrors::connection_lost);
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
    locked.clearError();
    EXPECT_TRUE(locked.isErrorFree());
}

}  // namespace
