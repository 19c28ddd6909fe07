// One allocation scheme for every file that includes Boost.Asio, as the build sets for the
// standalone Asio (aligned_alloc against operator new would mismatch under the sanitizers).
#define BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC 1

#include "deskhand/mcp/http_transport.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "deskhand/base/json_writer.h"
#include "deskhand/base/mutex.h"
#include "deskhand/core/params.h"
#include "deskhand/mcp/kernel_port.h"
#include "deskhand/mcp/mcp_server.h"

namespace deskhand::mcp {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<std::pair<std::string, uint16_t>> parseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address goes in brackets
  }
  uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint32_t>(c - '0');
    if (number > 65535) return std::nullopt;
  }
  return std::make_pair(std::string(host), static_cast<uint16_t>(number));
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code error;
  const net::ip::address address = net::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

bool sameToken(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at whatever the contents; only the length leaks.
  const size_t n = std::max(a.size(), b.size());
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

namespace {

constexpr std::string_view kEndpoint = "/mcp";

std::string newSessionId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

std::string rpcError(std::string_view message, int64_t code = -32600) {
  std::string out = R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(code) + R"(,"message":)";
  appendJsonString(out, message);
  return out + "}}";
}

class Connection;

// A POST whose answer the session has not given yet.
struct Exchange {
  std::shared_ptr<Connection> connection;
  std::optional<std::string> newSession;  // an initialize: the session it opens
};

class HttpFront final : public ServicePort {
 public:
  HttpFront(Service& service, const HttpOptions& options, ServerDetails details);

  void call(const std::string& method, JsonObject params, std::shared_ptr<CancelSignal> cancel,
            std::function<void(CallOutcome)> done) override;
  void writeMessage(JsonObject message) override;
  asio::io_context& mainLoop() override { return service_.mainThread().loop(); }

  std::string endpoint() const;
  void start();
  McpServer& server() { return server_; }
  void acceptNext();

  // On the HTTP thread: one request read whole.
  void handle(const std::shared_ptr<Connection>& connection, http::request<http::string_body>& request);
  void streamClosed(const Connection* connection);

  const HttpOptions& options() const { return options_; }

 private:
  bool originAllowed(std::string_view origin) const;
  void handleMcp(const std::shared_ptr<Connection>& connection, http::request<http::string_body>& request);

  Service& service_;
  HttpOptions options_;
  net::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  McpServer server_;

  Mutex mutex_;
  std::optional<std::string> session_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point lastActivity_ GUARDED_BY(mutex_);
  std::map<std::string, Exchange> pending_ GUARDED_BY(mutex_);  // by serialised request id
  std::shared_ptr<Connection> stream_ GUARDED_BY(mutex_);       // the session's event stream
  static thread_local Exchange* current_;                  // the POST being handed to the session
};

thread_local Exchange* HttpFront::current_ = nullptr;

// One client connection: requests one after another; or, once it asks for the event stream,
// a stream of events until either side closes it. Lives on the HTTP thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpFront& front) : socket_(std::move(socket)), front_(front) {}

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(front_.options().maxBodyBytes);
    parser_->header_limit(16 * 1024);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, size_t) {
      if (error == http::error::body_limit) {
        self->refuseUnread_ = true;
        return self->respond(http::status::payload_too_large, rpcError("The request body is larger than the limit"), {},
                             false);
      }
      if (error) return self->close();
      self->request_ = parser_release(*self);
      self->front_.handle(self, self->request_);
    });
  }

  // Answers the current request; reads the next one unless the connection is to close.
  void respond(http::status status, std::string body, const std::vector<std::pair<std::string, std::string>>& headers,
               bool keepAlive = true) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::server, "deskhand");
    if (!body.empty()) response->set(http::field::content_type, body.front() == '{' ? "application/json" : "text/plain");
    for (const auto& [name, value] : headers) response->set(name, value);
    response->body() = std::move(body);
    response->keep_alive(keepAlive && request_.keep_alive());
    response->prepare_payload();
    http::async_write(socket_, *response, [self = shared_from_this(), response](beast::error_code error, size_t) {
      if (!error && self->refuseUnread_) return self->drainThenClose(0);
      if (error || !response->keep_alive()) return self->close();
      self->readRequest();
    });
  }

  // Turns the connection into the session's event stream.
  void openStream(const std::string& session) {
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    response->set(http::field::content_type, "text/event-stream");
    response->set(http::field::cache_control, "no-store");
    response->set("Mcp-Session-Id", session);
    response->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    streaming_ = true;
    http::async_write_header(socket_, *serializer,
                             [self = shared_from_this(), response, serializer](beast::error_code error, size_t) {
                               if (error) return self->close();
                               self->writeNextEvent();
                             });
    readUntilClosed();  // ends when the client goes away
  }

  // Queues one event of the stream (on the HTTP thread).
  void sendEvent(std::string data) {
    if (!streaming_ || closed_) return;
    events_.push_back("event: message\ndata: " + std::move(data) + "\n\n");
    if (events_.size() == 1 && headerWritten_) writeNextEvent();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (streaming_) front_.streamClosed(this);
  }

 private:
  static http::request<http::string_body> parser_release(Connection& self) {
    http::request<http::string_body> request = self.parser_->release();
    self.parser_.reset();
    return request;
  }

  void writeNextEvent() {
    headerWritten_ = true;
    if (events_.empty() || closed_ || writing_) return;
    writing_ = true;
    auto chunk = std::make_shared<std::string>(std::move(events_.front()));
    events_.erase(events_.begin());
    net::async_write(socket_, http::make_chunk(net::buffer(*chunk)),
                     [self = shared_from_this(), chunk](beast::error_code error, size_t) {
                       self->writing_ = false;
                       if (error) return self->close();
                       self->writeNextEvent();
                     });
  }

  // After refusing a body unread: the client may still be sending it, and closing at once would
  // reset the connection before it reads the answer. What comes is dropped (up to a bound),
  // then the connection closes.
  void drainThenClose(size_t drained) {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    auto scratch = std::make_shared<std::array<char, 65536>>();
    socket_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch, drained](beast::error_code error,
                                                                                                 size_t n) {
      constexpr size_t kMostDrained = size_t{256} << 20;
      if (error || drained + n > kMostDrained) return self->close();
      self->drainThenClose(drained + n);
    });
  }

  void readUntilClosed() {
    auto scratch = std::make_shared<std::array<char, 256>>();
    socket_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code error, size_t) {
      if (error) return self->close();
      self->readUntilClosed();  // a client sends nothing more on a stream; whatever it sends is ignored
    });
  }

  tcp::socket socket_;
  HttpFront& front_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  bool streaming_ = false;
  bool headerWritten_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool refuseUnread_ = false;
  std::vector<std::string> events_;
};

HttpFront::HttpFront(Service& service, const HttpOptions& options, ServerDetails details)
    : service_(service), options_(options), server_(*this, std::move(details)) {
  boost::system::error_code error;
  const std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
  const net::ip::address address = net::ip::make_address(host, error);
  if (error) throw std::runtime_error("deskhand: --listen " + options.host + ": not an address");
  const tcp::endpoint endpoint(address, options.port);
  acceptor_.open(endpoint.protocol(), error);
  if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    throw std::runtime_error("deskhand: --listen " + options.host + ":" + std::to_string(options.port) + ": " +
                             error.message());
  }
}

std::string HttpFront::endpoint() const {
  const tcp::endpoint bound = acceptor_.local_endpoint();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  return "http://" + host + ":" + std::to_string(bound.port()) + std::string(kEndpoint);
}

void HttpFront::acceptNext() {
  acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (!error) {
      // Answers and events are whole messages written at once: none should wait for the
      // client's acknowledgement of the one before (Nagle's algorithm).
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), *this)->readRequest();
    }
    acceptNext();
  });
}

void HttpFront::start() {
  acceptNext();
  thread_ = std::thread([this] { io_.run(); });
}

void HttpFront::call(const std::string& method, JsonObject params, std::shared_ptr<CancelSignal> cancel,
                     std::function<void(CallOutcome)> done) {
  callService(service_, method, std::move(params), std::move(cancel), std::move(done));
}

void HttpFront::writeMessage(JsonObject message) {
  service_.output().beforeLine();
  std::string body = serialize(message);
  const JsonValue* id = message.if_contains("id");
  const bool answer = id && (message.contains("result") || message.contains("error"));
  if (!answer) {
    // A notification goes to the session's event stream, when the client keeps one open.
    std::shared_ptr<Connection> stream;
    {
      MutexLock lock(mutex_);
      stream = stream_;
    }
    if (stream) net::post(io_, [stream, body = std::move(body)]() mutable { stream->sendEvent(std::move(body)); });
    return;
  }
  std::optional<Exchange> exchange;
  if (id->is_null() && current_) {
    exchange = *current_;  // the POST being handed over could not be read as a request
    current_->connection = nullptr;
  } else {
    MutexLock lock(mutex_);
    auto it = pending_.find(serialize(*id));
    if (it != pending_.end()) {
      exchange = std::move(it->second);
      pending_.erase(it);
      if (exchange->newSession && message.contains("result")) {
        session_ = exchange->newSession;
        lastActivity_ = std::chrono::steady_clock::now();
      }
    }
  }
  if (!exchange || !exchange->connection) return;  // its client went away, or the session ended
  std::vector<std::pair<std::string, std::string>> headers;
  if (exchange->newSession) headers.emplace_back("Mcp-Session-Id", *exchange->newSession);
  net::post(io_, [connection = exchange->connection, body = std::move(body), headers]() mutable {
    connection->respond(http::status::ok, std::move(body), headers);
  });
}

bool HttpFront::originAllowed(std::string_view origin) const {
  for (const std::string& allowed : options_.allowedOrigins) {
    if (origin == allowed) return true;
  }
  // The loopback origins, on any port.
  for (std::string_view loopback : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (origin == loopback || (origin.starts_with(loopback) && origin.substr(loopback.size()).starts_with(":"))) {
      return true;
    }
  }
  return false;
}

void HttpFront::handle(const std::shared_ptr<Connection>& connection, http::request<http::string_body>& request) {
  const std::string_view target(request.target().data(), request.target().size());
  if (target == "/healthz") {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return connection->respond(http::status::method_not_allowed, "", {{"Allow", "GET, HEAD"}});
    }
    return connection->respond(http::status::ok, "ok\n", {});
  }
  if (target != kEndpoint) return connection->respond(http::status::not_found, "not found\n", {});
  // A page in a browser must not reach the desktop through the user's own machine (DNS
  // rebinding): only the origins this service is reached by are accepted.
  if (auto origin = request.find(http::field::origin); origin != request.end()) {
    if (!originAllowed(std::string_view(origin->value().data(), origin->value().size()))) {
      return connection->respond(http::status::forbidden, rpcError("Forbidden: this Origin may not use the desktop"), {});
    }
  }
  if (options_.token) {
    auto authorization = request.find(http::field::authorization);
    const std::string_view given = authorization == request.end()
        ? std::string_view()
        : std::string_view(authorization->value().data(), authorization->value().size());
    constexpr std::string_view kBearer = "Bearer ";
    if (!given.starts_with(kBearer) || !sameToken(given.substr(kBearer.size()), *options_.token)) {
      return connection->respond(http::status::unauthorized, rpcError("Unauthorized: a valid bearer token is required"),
                                 {{"WWW-Authenticate", "Bearer"}});
    }
  }
  if (auto version = request.find("MCP-Protocol-Version"); version != request.end()) {
    const std::string_view asked(version->value().data(), version->value().size());
    bool known = false;
    for (std::string_view revision : kProtocolRevisions) known = known || revision == asked;
    if (!known) return connection->respond(http::status::bad_request, rpcError("Unsupported MCP-Protocol-Version"), {});
  }
  handleMcp(connection, request);
}

void HttpFront::handleMcp(const std::shared_ptr<Connection>& connection, http::request<http::string_body>& request) {
  auto header = request.find("Mcp-Session-Id");
  const std::string given =
      header == request.end() ? std::string() : std::string(header->value().data(), header->value().size());
  const auto now = std::chrono::steady_clock::now();

  // The session named by the request: 400 without one, 404 for one that is not (or no longer) ours.
  auto checkSession = [&]() -> bool {
    MutexLock lock(mutex_);
    if (given.empty()) {
      connection->respond(http::status::bad_request, rpcError("Bad Request: Mcp-Session-Id is required"), {});
      return false;
    }
    if (!session_ || !sameToken(given, *session_)) {
      connection->respond(http::status::not_found, rpcError("Session not found; initialize a new one"), {});
      return false;
    }
    lastActivity_ = now;
    return true;
  };

  switch (request.method()) {
    case http::verb::get: {
      if (!checkSession()) return;
      std::shared_ptr<Connection> previous;
      {
        MutexLock lock(mutex_);
        previous = std::exchange(stream_, connection);
      }
      if (previous) previous->close();  // one event stream per session: the newest wins
      return connection->openStream(given);
    }
    case http::verb::delete_: {
      if (!checkSession()) return;
      std::shared_ptr<Connection> stream;
      {
        MutexLock lock(mutex_);
        session_.reset();
        stream = std::exchange(stream_, nullptr);
        for (auto& [key, exchange] : pending_) {
          if (exchange.connection) {
            net::post(io_, [c = exchange.connection] { c->close(); });
          }
        }
        pending_.clear();
      }
      server_.endSession();
      if (stream) stream->close();
      return connection->respond(http::status::ok, "", {});
    }
    case http::verb::post:
      break;
    default:
      return connection->respond(http::status::method_not_allowed, "", {{"Allow", "GET, POST, DELETE"}});
  }

  bool ok = false;
  JsonValue message = parseJsonLine(request.body(), ok);
  const JsonObject* object = ok ? message.if_object() : nullptr;
  const std::string method = object ? stringParam(*object, "method").value_or("") : "";
  const JsonValue* id = object ? object->if_contains("id") : nullptr;

  Exchange exchange{connection, std::nullopt};
  if (method == "initialize") {
    MutexLock lock(mutex_);
    if (session_) {
      const bool idle = !stream_ && pending_.empty() && now - lastActivity_ >= options_.idleSessionTakeover;
      if (!idle) {
        return connection->respond(
            http::status::conflict,
            rpcError("Conflict: another session is using this desktop; it must end (DELETE /mcp) first"), {});
      }
    }
    exchange.newSession = newSessionId();
  } else if (!checkSession()) {
    return;
  }
  if (exchange.newSession) {
    // A session left by a client that went away is taken over: its calls end unanswered.
    bool takeOver;
    {
      MutexLock lock(mutex_);
      takeOver = session_.has_value();
      session_.reset();
    }
    if (takeOver) server_.endSession();
  }

  const bool isRequest = id && !method.empty();
  if (!isRequest) {
    // A notification or an answer: accepted, nothing to answer (a message that is not JSON-RPC
    // at all is answered with its error, below).
    if (ok && object && (object->contains("method") || object->contains("result") || object->contains("error"))) {
      server_.acceptLine(request.body());
      return connection->respond(http::status::accepted, "", {});
    }
  }
  const std::string key = isRequest ? serialize(*id) : std::string();
  if (isRequest) {
    MutexLock lock(mutex_);
    pending_[key] = exchange;
  }
  current_ = &exchange;
  server_.acceptLine(request.body());
  current_ = nullptr;
  if (!exchange.connection) {
    // Answered as a message that could not be read (with id null): nothing else waits for it.
    if (isRequest) {
      MutexLock lock(mutex_);
      if (auto it = pending_.find(key); it != pending_.end() && it->second.connection == connection) pending_.erase(it);
    }
    return;
  }
  if (!isRequest) connection->respond(http::status::bad_request, rpcError("Bad Request: not a JSON-RPC message"), {});
}

void HttpFront::streamClosed(const Connection* connection) {
  MutexLock lock(mutex_);
  if (stream_.get() == connection) {
    stream_.reset();
    lastActivity_ = std::chrono::steady_clock::now();
  }
}

}  // namespace

void runMcpHttpServer(Service& service, const HttpOptions& options, ServerDetails details) {
  auto front = std::make_unique<HttpFront>(service, options, std::move(details));
  service.output().setEventSink([&server = front->server()](const JsonObject& event) { server.deliverEvent(event); });
  const std::string endpoint = front->endpoint() + "\n";
  (void)!::write(STDOUT_FILENO, endpoint.data(), endpoint.size());
  front->start();
  // The kernel's reader waits on a pipe that never ends: requests come over HTTP, and the
  // process ends on a termination signal (held input released first, as always).
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("deskhand: cannot make a pipe");
  service.run(fds[0], [](std::string_view) {});
  _exit(0);
}

}  // namespace deskhand::mcp
