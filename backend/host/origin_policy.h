#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which web pages may open a connection. A browser lets any page open a WebSocket to any
// address, the loopback one included, and names the page's origin in the upgrade request;
// that name is all that keeps a foreign page from driving the arm. Clients that are not
// browsers send no origin and are admitted.
class OriginPolicy {
public:
    // listenAddress: the address the host listens on. allowed: further origins
    // ("scheme://host[:port]"), or "*" for any.
    OriginPolicy(const std::string& listenAddress, const std::vector<std::string>& allowed);

    enum class Verdict { admitted, foreignHost, foreignOrigin };

    // origin: the request's Origin header, absent when it has none; host: its Host header.
    // Admitted: no origin. A browser's request must first name this server in its Host: a
    // page whose own name was made to resolve to this machine (DNS rebinding) sends that name,
    // so only loopback names, address literals and the hosts of allowed origins pass
    // (foreignHost otherwise). Then admitted: an origin naming the host of the Host header (any
    // port); a loopback origin while the host listens on a loopback address; an allowed one.
    // Refused (foreignOrigin): every other origin, "null" included. "*" admits everything.
    Verdict check(const std::optional<std::string_view>& origin, std::string_view host) const;
    bool admits(const std::optional<std::string_view>& origin, std::string_view host) const
    {
        return check(origin, host) == Verdict::admitted;
    }

    // Whether an --allow-origin value can ever match.
    static bool isValidEntry(const std::string& entry);

private:
    struct Origin {
        std::string scheme;
        std::string host;  // lower case, without a trailing dot; IPv6 keeps its brackets
        int port = -1;     // the scheme's default when not given; -1 for an unknown scheme
    };
    static bool parseOrigin(std::string_view text, Origin& out);
    bool namesThisServer(std::string_view host) const;

    bool loopbackListener_ = false;
    bool any_ = false;
    std::vector<Origin> allowed_;
};
