/*
 * parseRequest copies the body out and keeps the request, and formulateResponse builds a 200 JSON
 * reply from that kept request's version and keep-alive, so each request must be parsed before its
 * answer is formed.
 */
#include "server/data_parser.h"

#include <utility>

namespace http = boost::beast::http;

void DataParser::setup(std::shared_ptr<ErrorManagerInterface>& errorManager)
{
    errorManager_ = errorManager;
}

bool DataParser::parseRequest(Request request, std::string& body)
{
    body = request.body();
    request_ = std::move(request);
    return true;
}

bool DataParser::formulateResponse(std::string body, Response& response)
{
    response = Response{http::status::ok, request_.version()};
    response.set(http::field::server, "Boost.Beast/300");
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request_.keep_alive());
    response.body() = std::move(body);
    // Sets Content-Length from the body just moved in.
    response.prepare_payload();
    return true;
}
