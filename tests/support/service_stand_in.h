#pragma once
// A stand-in of the service for tests: an HTTP or HTTPS server on 127.0.0.1 (a free port of its
// own) that answers from per-test scripts and records every request for assertions.
//
//   test::ServiceStandIn server;                        // or ServiceStandIn({.tls = true})
//   server.on("POST", "/auth/refresh", test::Reply::json(200, {{"access_token", "a"}, ...}));
//   server.on("GET", "/meetings/*", {test::Reply::status(500), test::Reply::json(200, {...})});
//   auto client = api::ApiClient::create(server.base_url(), server.client_config(store));
//   ...
//   EXPECT_EQ(server.count("POST", "/auth/refresh"), 1u);
//
// Scripts: each route (method and path without the query; "*" stands for one whole path segment)
// holds a list of replies used in turn, the last one repeating. Unscripted routes answer the
// fallback (404 {"detail":"Not Found"} unless set). Responders run under the stand-in's lock: they
// must not call back into it. script_service() scripts a plausible answer for
// every endpoint of the service and for the model file, for tests that only need the road to work.
// Code that builds its own ApiClient (start-up, commands) verifies the HTTPS stand-in once the test
// calls api::set_default_ca_file(server.ca_file()).
// Thread-safe: scripts may change while requests arrive; handlers run on the server's own threads.

#include "api/client.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta::test {

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Wait this long before answering (a server that does not answer within the client's limit).
    std::chrono::milliseconds delay{0};
    // Send the status line and headers, then close the connection without the body.
    bool drop = false;

    static Reply json(int status, const nlohmann::json& body);
    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply status_only(int status);  // no body at all
    static Reply dropped(int status = 200);  // headers, then the connection closes
    Reply&& after(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
};

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw text after "?", "" when none
    std::string target; // path and query as sent
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has_header(std::string_view name) const;
    std::string header(std::string_view name) const;  // "" when absent
    nlohmann::json json() const;                      // the body parsed; discarded value when not JSON
};

class ServiceStandIn {
public:
    struct Options {
        bool tls = false;  // HTTPS with a certificate made for 127.0.0.1 and localhost
    };

    ServiceStandIn();
    explicit ServiceStandIn(Options options);
    ~ServiceStandIn();
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    // TLS only: the CA certificate (PEM file) that signed the server's certificate.
    std::string ca_file() const;
    // A client configuration for this server: short time limits unless changed, its CA, the store.
    api::ApiConfig client_config(std::shared_ptr<api::SecretStore> secrets) const;

    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, std::vector<Reply> replies);
    // A reply made from each request (e.g. 401 for one token, 200 for another).
    void on(std::string method, std::string path, std::function<Reply(const RecordedRequest&)> responder);
    void fallback(Reply reply);
    void script_service();
    // POST /meetings answers 201 {"id":"meeting-N"}, N counting from 1 over the stand-in's life, and
    // remembers the client_id of each meeting it made. script_service() puts this in; call it again
    // to bring it back after POST /meetings was scripted otherwise.
    void script_meetings();
    // How many meetings script_meetings() made for the client_id; and all their ids in order.
    std::size_t meetings_for(std::string_view client_id) const;
    std::vector<std::string> created_meetings() const;
    // Forgets the scripts (back to the fallback), the recorded requests and the meetings made.
    void reset();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_requests();

    // An address on 127.0.0.1 where nothing listens (connections are refused).
    static std::string closed_url();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "Bearer TOKEN" as the client sends it.
std::string bearer(std::string_view token);

}  // namespace corvanta::test
