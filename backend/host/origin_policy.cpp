/*
 * Implements the origin check for WebSocket upgrades. Helpers split "host:port" texts and
 * normalise names, and the constructor parses the allowed origins once into scheme, host and port.
 * check then compares the request's Host and Origin headers against loopback names, address
 * literals and those entries. All matching is textual; no name is looked up.
 */
#include "origin_policy.h"

#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace {

// Each byte is cast to unsigned char before tolower, since a negative char value is undefined
// there.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool allDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Splits "host[:port]" or "[v6]:port"; false when malformed. The port is left unchecked
// unless it must be read.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port)
{
    port = {};
    // A bracketed IPv6 host keeps its brackets: "[::1]:8080" gives host "[::1]" and port "8080",
    // while "[::1]x" is malformed.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(0, close + 1);
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty())
            return true;
        if (rest.front() != ':')
            return false;
        port = rest.substr(1);
        return true;
    }
    // Without brackets the first colon splits the text, so "a:b:c" yields port "b:c", which
    // callers reject with allDigits.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos)
        port = text.substr(colon + 1);
    return !host.empty();
}

// A name as the resolver treats it: case-blind, "name." the same as "name".
std::string hostKey(std::string_view name)
{
    std::string key = lower(name);
    // For example, "Robot.Local." becomes "robot.local"; a lone "." is kept, and bracketed
    // literals are never trimmed.
    if (key.size() > 1 && key.back() == '.' && key.front() != '[')
        key.pop_back();
    return key;
}

bool isAddressLiteral(const std::string& host)
{
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    else if (literal.find(':') != std::string::npos)
        return false;  // IPv6 only in brackets
    // A bracketed text is unwrapped first; an unbracketed text containing a colon is refused, so
    // "[::1]" counts as a literal and "::1" does not.
    boost::system::error_code ec;
    boost::asio::ip::make_address(literal, ec);
    return !ec;
}

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost")
        return true;
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(literal, ec);
    return !ec && address.is_loopback();
}

}  // namespace

OriginPolicy::OriginPolicy(const std::string& listenAddress, const std::vector<std::string>& allowed)
{
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(listenAddress, ec);
    // A listen address that does not parse as an address, such as a name, counts as not loopback.
    loopbackListener_ = !ec && address.is_loopback();
    for (const auto& entry : allowed) {
        // "*" only sets a flag. Entries that fail to parse are dropped without notice, and
        // isValidEntry lets callers reject them beforehand.
        if (entry == "*") {
            any_ = true;
            continue;
        }
        Origin origin;
        if (parseOrigin(entry, origin))
            allowed_.push_back(std::move(origin));
    }
}

bool OriginPolicy::isValidEntry(const std::string& entry)
{
    Origin ignored;
    return entry == "*" || parseOrigin(entry, ignored);
}

bool OriginPolicy::parseOrigin(std::string_view text, Origin& out)
{
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return false;
    out.scheme = lower(text.substr(0, sep));
    for (char c : out.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    std::string_view host, port;
    if (!splitHostPort(text.substr(sep + 3), host, port))
        return false;
    for (char c : host)
        if (c == '/' || c == '?' || c == '#' || c == '@' || std::isspace(static_cast<unsigned char>(c)))
            return false;
    out.host = hostKey(host);
    if (!port.empty()) {
        if (!allDigits(port) || port.size() > 5)
            return false;
        out.port = std::stoi(std::string(port));
        if (out.port < 1 || out.port > 65535)
            return false;
    } else if (out.scheme == "http" || out.scheme == "ws") {
        out.port = 80;
    } else if (out.scheme == "https" || out.scheme == "wss") {
        out.port = 443;
    } else {
        out.port = -1;
    }
    return true;
}

bool OriginPolicy::namesThisServer(std::string_view host) const
{
    std::string_view name, port;
    if (!splitHostPort(host, name, port) || (!port.empty() && (!allDigits(port) || port.size() > 5)))
        return false;
    const std::string key = hostKey(name);
    // A rebound DNS name can never appear as an address literal, so literals and "localhost" pass.
    if (key == "localhost" || isAddressLiteral(key))
        return true;
    for (const auto& a : allowed_)
        if (a.host == key)
            return true;
    return false;
}

OriginPolicy::Verdict OriginPolicy::check(const std::optional<std::string_view>& origin,
                                          std::string_view host) const
{
    if (!origin || any_)
        return Verdict::admitted;
    if (!namesThisServer(host))
        return Verdict::foreignHost;
    Origin from;
    if (!parseOrigin(*origin, from))
        return Verdict::foreignOrigin;  // "null" (sandboxed pages, local files) and anything unreadable
    std::string_view hostName, hostPort;
    if (splitHostPort(host, hostName, hostPort) && hostKey(hostName) == from.host)
        return Verdict::admitted;
    if (loopbackListener_ && isLoopbackHost(from.host))
        return Verdict::admitted;
    for (const auto& a : allowed_)
        if (a.scheme == from.scheme && a.host == from.host && a.port == from.port)
            return Verdict::admitted;
    return Verdict::foreignOrigin;
}
