/*
 * Exercises DataParser the way a server drives it: parseRequest copies a request's body out, and
 * formulateResponse then builds the reply from the last request parsed. The tests check that the
 * reply takes that request's HTTP version and keep-alive, answers 200 with a JSON content type and
 * a content length, and replaces anything left in the response object. When nothing has been
 * parsed yet, the reply falls back to a default-constructed request.
 */
#include "server/data_parser.h"

#include <sstream>

#include <gtest/gtest.h>

namespace http = boost::beast::http;

namespace {

// prepare_payload sets the length fields from the body, so the request looks as it would after
// being read off the wire.
DataParser::Request makeRequest(http::verb verb, unsigned version, const std::string& body)
{
    DataParser::Request req{verb, "/status", version};
    req.body() = body;
    req.prepare_payload();
    return req;
}

// Serializes with Beast's stream operator, giving the exact bytes that would be sent, so header
// order and leftover fields show up in the comparison.
std::string wire(const DataParser::Response& res)
{
    std::ostringstream out;
    out << res;
    return out.str();
}

TEST(DataParser, TakesTheBodyAndAnswersJsonWithTheRequestsVersion)
{
    DataParser parser;
    // setup takes the interface type, so the concrete manager is converted to a shared_ptr of
    // ErrorManagerInterface first.
    auto em = std::shared_ptr<ErrorManagerInterface>(std::make_shared<ErrorManager>());
    parser.setup(em);

    // Starts non-empty so the check proves the body is overwritten, not appended to.
    std::string body = "stale";
    EXPECT_TRUE(parser.parseRequest(makeRequest(http::verb::post, 11, "[1,2]"), body));
    EXPECT_EQ(body, "[1,2]");

    DataParser::Response res;
    // Fields and a body left from earlier use must not survive: the expected wire text has no
    // Location field and only the new body.
    res.set(http::field::location, "/leftover");
    res.body() = "leftover";
    EXPECT_TRUE(parser.formulateResponse("[3]", res));
    EXPECT_EQ(wire(res),
              "HTTP/1.1 200 OK\r\n"
              "Server: Boost.Beast/300\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 3\r\n"
              "\r\n"
              "[3]");
    EXPECT_TRUE(res.keep_alive());
}

TEST(DataParser, KeepAliveFollowsTheRequest)
{
    struct Case {
        unsigned version;
        const char* connection;  // nullptr: no Connection field
        bool keepAlive;
    };
    // HTTP/1.0 closes unless asked to keep alive, and HTTP/1.1 keeps alive unless asked to close;
    // the reply must mirror each case.
    const Case cases[] = {
        {10, nullptr, false},
        {10, "keep-alive", true},
        {11, nullptr, true},
        {11, "close", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "version " << c.version << " connection " << (c.connection ? c.connection : "-"));
        // A fresh parser for each case, so no request from an earlier case can shape the reply.
        DataParser parser;
        auto req = makeRequest(http::verb::get, c.version, "");
        if (c.connection)
            req.set(http::field::connection, c.connection);
        std::string body;
        parser.parseRequest(req, body);
        DataParser::Response res;
        parser.formulateResponse("{}", res);
        EXPECT_EQ(res.version(), c.version);
        EXPECT_EQ(res.keep_alive(), c.keepAlive);
        EXPECT_EQ(res.result(), http::status::ok);
    }
}

TEST(DataParser, BeforeAnyRequestUsesADefaultRequest)
{
    DataParser parser;
    DataParser::Response res;
    EXPECT_TRUE(parser.formulateResponse("", res));
    // Compared against a default request rather than fixed numbers, so the test follows Beast's
    // defaults.
    DataParser::Request def;
    EXPECT_EQ(res.version(), def.version());
    EXPECT_EQ(res.keep_alive(), def.keep_alive());
    // An empty payload still gets an explicit Content-Length of 0.
    EXPECT_EQ(res[http::field::content_length], "0");
    EXPECT_EQ(res.body(), "");
}

TEST(DataParser, MethodDoesNotChangeTheBody)
{
    DataParser parser;
    std::string fromGet, fromPost;
    parser.parseRequest(makeRequest(http::verb::get, 11, "{\"a\": 1}"), fromGet);
    parser.parseRequest(makeRequest(http::verb::post, 11, "{\"a\": 1}"), fromPost);
    EXPECT_EQ(fromGet, "{\"a\": 1}");
    EXPECT_EQ(fromGet, fromPost);
}

}  // namespace
