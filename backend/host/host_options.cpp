/*
 * Turns the command line into HostOptions and builds the usage text. parseHostOptions walks argv
 * once, takes each option as "--name=value" or as "--name value", checks the name with takesValue,
 * then parses and range-checks the value with parseInt before storing it; the first bad option
 * stops the walk with a message. Options not given keep what the caller's struct already held.
 * hostUsage prints the defaults of a fresh HostOptions, so its text follows the struct.
 */
#include "host_options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "origin_policy.h"

namespace {

// Integers only: strtol of base 10 reads digits alike in every locale.
bool parseInt(const std::string& text, long min, long max, long& out)
{
    // strtol of "" returns 0 and leaves end on the terminating '\0', so an empty value would
    // otherwise pass as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol sets ERANGE on overflow but never clears errno, so a stale value would reject a good
    // number.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // "80x" leaves end on 'x' and "70000" exceeds the port maximum of 65535, so both are refused.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Every known option takes a value, so this list is also the whole set of accepted names.
bool takesValue(const std::string& name)
{
    for (const char* known : {"--address", "--port", "--capacity", "--threads", "--ip-file", "--recordings",
                              "--client-timeout", "--allow-origin"})
        if (name == known)
            return true;
    return false;
}

}  // namespace

std::string hostUsage(const std::string& program)
{
    HostOptions d;
    std::ostringstream out;
    out << "Usage: " << program << " [options]\n"
        << "Serves the robot's user interface over WebSocket.\n\n"
        << "  --address ADDR          listening IPv4/IPv6 address (default " << d.address << ")\n"
        << "  --port PORT             listening port, 0 for any free one (default " << d.port << ")\n"
        << "  --capacity N            most clients connected at once (default " << d.capacity << ")\n"
        << "  --threads N             I/O threads (default " << d.threads << ")\n"
        << "  --ip-file PATH          robot controller address file (default " << d.ipFile << ")\n"
        << "  --recordings DIR        recordings folder, ending in '/' (default " << d.recordings << ")\n"
        << "  --client-timeout SECS   a client silent this long (no message, no answer to a ping)\n"
        << "                          is dropped and its robot stopped (default "
        << d.clientTimeout.count() / 1000 << ")\n"
        << "  --allow-origin ORIGIN   also admit web pages from ORIGIN (scheme://host[:port]), or\n"
        << "                          from anywhere with '*'; repeatable. Admitted without it:\n"
        << "                          clients that send no Origin, pages of this host reached by\n"
        << "                          its address or localhost, and on a loopback address pages\n"
        << "                          of any local server\n"
        << "  --help                  show this text\n";
    return out.str();
}

bool parseHostOptions(int argc, const char* const argv[], HostOptions& options, bool& help,
                      std::string& error)
{
    help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --help ends the walk at once: options after it go unchecked, and those before it are
        // already stored.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        std::string name = arg, value;
        const auto eq = arg.find('=');
        // Only "--" options split at '=': "--port=0" gives name "--port" and value "0", while
        // "-p=0" keeps the whole text as its name and is reported unknown.
        const bool inlineValue = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inlineValue)
            name = arg.substr(0, eq);
        if (!takesValue(name)) {
            error = "unknown option " + name;
            return false;
        }
        if (inlineValue) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken as the value even if it looks like an option, so
            // "--address --port" sets the address to "--port".
            value = argv[++i];
        } else {
            error = "missing value for " + arg;
            return false;
        }
        long n = 0;
        if (name == "--address") {
            options.address = value;
        } else if (name == "--port") {
            if (!parseInt(value, 0, 65535, n)) {
                error = "bad port: " + value;
                return false;
            }
            options.port = static_cast<std::uint16_t>(n);
        } else if (name == "--capacity") {
            // A capacity of 0 is accepted.
            if (!parseInt(value, 0, 100000, n)) {
                error = "bad capacity: " + value;
                return false;
            }
            options.capacity = static_cast<int>(n);
        } else if (name == "--threads") {
            if (!parseInt(value, 1, 256, n)) {
                error = "bad thread count: " + value;
                return false;
            }
            options.threads = static_cast<int>(n);
        } else if (name == "--ip-file") {
            options.ipFile = value;
        } else if (name == "--recordings") {
            if (value.empty()) {
                error = "empty recordings folder";
                return false;
            }
            // The store joins folder and label directly.
            if (value.back() != '/')
                value += '/';
            options.recordings = value;
        } else if (name == "--client-timeout") {
            if (!parseInt(value, 1, 86400, n)) {
                error = "bad client timeout: " + value;
                return false;
            }
            options.clientTimeout = std::chrono::seconds(n);
        } else if (name == "--allow-origin") {
            // Repeated --allow-origin entries are appended in order; duplicates are kept.
            if (!OriginPolicy::isValidEntry(value)) {
                error = "bad origin: " + value + " (scheme://host[:port] or *)";
                return false;
            }
            options.allowedOrigins.push_back(value);
        }
    }
    return true;
}
