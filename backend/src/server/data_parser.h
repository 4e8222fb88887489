#pragma once

#include <memory>
#include <string>

#include <boost/beast/http.hpp>

#include "error/error_manager.h"

// Takes the body out of a plain HTTP request and answers JSON text as an HTTP 200 response
// matching that request's version and persistence. Does no I/O itself.
class DataParser {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void setup(std::shared_ptr<ErrorManagerInterface>& errorManager);

    // Keeps a copy of the request for the following formulateResponse.
    bool parseRequest(Request request, std::string& body);
    bool formulateResponse(std::string body, Response& response);

private:
    std::shared_ptr<ErrorManagerInterface> errorManager_;
    Request request_;
};
