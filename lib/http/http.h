// HTTP client and server helpers.
//
// Client: libcurl underneath. A request takes a transfer handle of its own from the Client's
// idle ones (or a new one) and gives it back when done; each handle keeps the connections it
// opened, so a connection serves one request at a time and later requests, of any thread, reuse
// it. The DNS cache and TLS sessions are shared by all handles under locks. One Client may thus
// be used from any number of threads at once. Every request has a connect and a total time
// limit and a low-speed abort; nothing is added to a request behind the caller's back (no
// "Expect: 100-continue", no Content-Type, no Accept, no Accept-Encoding); redirects are not
// followed unless a request asks for it. HTTPS checks the peer's chain against the configured
// roots (which replace the system roots when given) and its host name or IP address against
// the address dialled; the chain-only mode (no name check) needs an explicit root set. Proxies
// come from the environment as the usual tools read them (HTTP_PROXY/http_proxy,
// HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy); loopback destinations are never proxied.
//
// Server: an event-driven HTTP/1.1 server on Boost.Beast and Boost.Asio (OpenSSL for TLS); see
// the Server section below for what it guarantees against clients that stall or flood it.
//
// Neither curl.h nor any Boost header appears here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::lib::http {

using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

// Header fields in the order added; names compare case-insensitively, their spelling is kept.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field (several fields of one name are kept, in order).
  void Add(std::string name, std::string value);
  // Replaces every field of the name by one field (appended when there was none).
  void Set(std::string name, std::string value);
  // Removes every field of the name.
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  void Reserve(size_t n) { fields_.reserve(n); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Parses an HTTP date (RFC 7231's IMF-fixdate, "Wed, 21 Oct 2015 07:28:00 GMT"), the one
// parser of the tree. A zone abbreviation other than GMT (senders write "UTC") is taken as UTC;
// the day name is not checked against the date. A date that does not exist (31 Feb) fails with
// "parsing time %q: value out of range", and so does a year that a time point cannot hold
// (before 1677-09-21T00:12:44 or after 2262-04-11T23:47:16): such a date is refused, never
// wrapped around.
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// What a server said of its own clock with a reply (its "Date"), and this process's clock when
// the reply came: how far the two clocks are apart, to within the time the request took and the
// second the Date is written in.
struct ReplyDate {
  std::chrono::system_clock::time_point server{};
  std::chrono::system_clock::time_point received{};
};

// The server's time by a reply's "Date" (ParseHTTPDate): none without the field, for a value
// that does not parse or names a time no time point holds, and for several fields that do not
// all say the same (which of them the server meant cannot be known).
std::optional<std::chrono::system_clock::time_point> ReplyServerDate(const Headers& reply);

// The Date of the last reply a client of a remote service got, of any status (a refusal
// carries the server's clock as well as a success). A reply without a Date it can read, and a
// request that got no reply at all (a transport failure), leave the previous reading.
// Thread-safe.
class LastReplyDate {
 public:
  // Takes the reply's Date, received at `received` (the client's clock, read once the reply has
  // come).
  void Note(const Headers& reply, std::chrono::system_clock::time_point received);
  // The reading of the last reply that carried a Date it could read, or none.
  std::optional<ReplyDate> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<ReplyDate> last_;
};

// "\"tag\"" for a bare entity tag; a quoted or weak ("W/...") tag unchanged.
std::string QuoteETag(std::string_view tag);

// ---------------------------------------------------------------------------------------------
// TLS material

enum class Verify {
  kFull,       // chain to the roots and the peer's name or IP against the address dialled
  kChainOnly,  // chain to the roots (which must be given), no name check
  kNone,       // no check at all: only where a setting explicitly asks for it
};

struct TLSConfig {
  // PEM certificates; when not empty they are the only trusted roots.
  std::string root_ca_pem;
  // Client certificate (with any intermediates) and its private key, PEM, kept in memory.
  std::string client_cert_pem;
  std::string client_key_pem;
  Verify verify = Verify::kFull;
};

// A set of trusted root certificates (parsed PEM).
class CertPool {
 public:
  // Parses every certificate of the PEM text; no certificate or a bad block is an error.
  static Result<CertPool> FromPEM(std::string_view pem);
  const std::string& PEM() const { return pem_; }
  size_t Size() const { return count_; }

 private:
  std::string pem_;
  size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Client

struct ClientOptions {
  TLSConfig tls;
  Seconds connect_timeout{30};  // TCP connect and TLS handshake
  Seconds total_timeout{300};   // whole request, body included (0 is taken as the default)
  // Abort when fewer than low_speed_bytes per second arrive for low_speed_time (0: off).
  int64_t low_speed_bytes = 1;
  Seconds low_speed_time{60};
  Seconds keepalive{30};     // TCP keep-alive idle time and interval
  Seconds max_idle_age{90};  // idle connections older than this are not reused
  // Idle transfer handles kept for reuse, and connections each of them keeps.
  long max_idle_connections = 10;
  // Bytes of a response body kept in memory when no sink is given (larger: an error).
  int64_t max_body_bytes = 64 << 20;
  std::string user_agent = "tolvo";
  // Read the proxy variables (tests may turn it off); loopback is never proxied.
  bool proxy_from_environment = true;
};

// The limits of a client for one remote service (a cloud API, an instance metadata service),
// each module naming its own constants for them.
struct ServiceLimits {
  Seconds connect_timeout;  // ClientOptions::connect_timeout
  Seconds total_timeout;    // ClientOptions::total_timeout
  int64_t max_body_bytes;   // ClientOptions::max_body_bytes
  // A link-local service (the instance metadata of a cloud) is never reached through a proxy.
  bool link_local = false;
};

// ClientOptions with the limits given, every other field at its default.
ClientOptions ServiceClientOptions(const ServiceLimits& limits);

// Receives a response body in pieces; a returned error aborts the transfer with that error.
using BodySink = std::function<Error(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;

  // Per-request limits (unset: the client's).
  std::optional<Seconds> connect_timeout;
  std::optional<Millis> total_timeout;
  // Follow up to this many redirects (0: none). Credentials are not carried to another host.
  int max_redirects = 0;
  // Stream the body to a sink or a file descriptor instead of Response::body. max_body_bytes
  // bounds the body in every case (unset: the client's limit when kept in memory, no limit
  // when streamed).
  BodySink sink;
  int sink_fd = -1;
  std::optional<int64_t> max_body_bytes;
  // Polled during the transfer; true aborts it ("request canceled").
  std::function<bool()> canceled;
};

struct Response {
  int status = 0;
  std::string reason;  // from the status line ("OK", "Not Found", ...)
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::string body;  // empty when streamed
  int64_t body_bytes = 0;
  std::string effective_url;

  // "200 OK" as Go's Response.Status.
  std::string Status() const;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request. A transport failure (connect, TLS, time limit, size limit, sink error)
  // is an error; any HTTP status is a response. Errors carry kTimeout for time limits and
  // name the method and URL as Go does: `Get "https://x/": <cause>`.
  Result<Response> Do(const Request& req) const;
  Result<Response> Get(const std::string& url, Headers headers = {}) const;

  const ClientOptions& Options() const { return options_; }

  struct Shared;

 private:
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

using ClientPtr = std::shared_ptr<Client>;

// The client profile used to talk to other agents: trusts exactly the pool, checks the chain
// but not the host name, 30 s connect limit and keep-alive, 10 idle connections kept for 90 s,
// HTTP/1.1. An empty pool is refused.
Result<ClientPtr> HTTPClientWithRootCAs(const CertPool& pool);

// Where the client connects for a URL, as the client's own URL parser (libcurl's, which the
// transfer then uses) reads the text: scheme and host lower-cased, the host without IPv6
// brackets, an IPv6 zone after a '%', and the port written out when it is the scheme's
// default. A final dot stays: libcurl resolves "vcd." as written, an absolute name that the
// resolver does not complete with its search list, so it may reach another address than
// "vcd". A check that decides from this where a request may go sees what the client will
// connect to, whatever another parser would make of the text ("https://a:1#@b:2/" goes to
// a:1). A URL the client does not take is an error.
struct Destination {
  std::string scheme;
  std::string host;
  std::string port;
  bool userinfo = false;  // the URL names a user or password (sent as credentials)
  // "scheme://host:port" (an IPv6 host between brackets).
  std::string Origin() const;
};
Result<Destination> DestinationOf(std::string_view url);

// The proxy to use for a URL from the environment ("" for none): loopback hosts never, NO_PROXY
// ("*", host names with their sub-domains, ".domain", IP addresses and CIDR ranges, optional
// ":port") honoured.
std::string ProxyForURL(std::string_view url);

// ---------------------------------------------------------------------------------------------
// Server
//
// Connections are served by a few I/O threads that never block: a connection that waits for a
// client holds a socket and its buffers, never a thread. Each I/O thread runs an event loop of
// its own and keeps the connections given to it at accept time, in turn. Handlers run on a bounded
// pool of their own, so a slow handler (a slow disk) does not stop accepting or reading; each
// connection has at most one request in a handler at a time, so the pool's queue is bounded by
// the number of connections. A request that can be answered from memory alone may instead be
// answered by the inline handler on the I/O thread of its connection, which saves the two
// thread hand-offs (and their wake-ups) of the pool; the inline handler must never block, as
// every connection of that thread waits while it runs.
//
// What every connection gets (the limits are the fields of ServerOptions):
// - Deadlines: the TLS handshake, the request head (from the request's first byte, or from the
//   connection's start for its first request), progress of a request body, each piece of a
//   reply taken by the client, and the keep-alive idle wait. A connection that misses one is
//   closed.
// - Admission. A connection is provisional while it does its TLS handshake and sends a request
//   head (and while it waits for its next one): it is under the head deadline, and at most
//   max_provisional_connections are open at once. Once a head has arrived, the head check (or
//   the inline handler) may say who the client is (ServerRequest::standing): a trusted client
//   is always served, the untrusted clients of one key (ServerRequest::budget_key) have at most
//   max_requests_in_flight_per_key requests in flight at once, from the verdict on a head until
//   its reply is written, whatever the reply's size (pipelined ones included); a request beyond
//   them waits, its connection reading nothing more, until one of the key's ends (in the order
//   they came, within write_timeout). A key's share is fair across its holders (the clients'
//   addresses): a request that waits ends the reply of the key to another address that has
//   made no progress for longest, past stalled_slot_grace, and takes its slot, so that one
//   holder's unread replies never hold another's requests for long. A rejected one gets its
//   answer and nothing more (the connection is closed after it).
// - Caps on open connections, overall and per client address, that bound descriptors and
//   memory. A connection over a cap, or over the bound of provisional ones, takes the place of
//   a provisional connection that has sent nothing of a request (nor has bytes of its handshake
//   waiting unread): one past its head deadline, else the one that has received nothing for
//   longest (never a trusted client's kept-alive connection), from the address that holds the
//   most provisional connections for the overall cap and among the client's own for the
//   per-client cap; that one is closed. Never one in its first chance (on its first request and
//   heard from within the last second), nor a TLS handshake whose client owes the next step
//   (its ClientHello answered) before its deadline (answered_handshake_timeout): such handshakes
//   are kept, bounded by max_handshakes over all addresses, rather than renewed at the cost of a
//   signature each. Room
//   over a cap goes to connections that deliver: a head not sent whole within delivery_bound of the
//   connection's acceptance makes room for a newcomer, from the address's own at its cap, and from
//   those let in over a cap at the overall cap. A connection that has delivered a head and whose
//   reply progresses is never closed for a newcomer whose client is not known yet. When none of
//   those may go, a reply of an untrusted client that has taken none of its bytes for
//   stalled_write_grace makes room: the one stalled longest, among the client's own for the
//   per-client cap, and for the overall cap among the connections of addresses that hold at least
//   two more connections than the new one's. When none of them may go, the newcomer comes in over
//   the cap, within the room of the provisional bound: once its head is checked, a trusted client's
//   request makes an untrusted connection within the caps close in its place (never one let in over
//   a cap itself, nor a newcomer in its first chance), and any other is answered 503 with
//   "Retry-After: 1". The count past the overall cap stays within that room. When that room is
//   full, the newcomer takes the place of the one there whose head has been incomplete longest.
//   Closing connections that sent bytes of a head for a newcomer is paced (about
//   max_provisional_connections per delivery_bound), so that a crowd that reconnects at once cannot
//   close a newcomer before it could send its head; a newcomer that finds no place is held, nothing
//   of it read, until one frees (the address with the fewest held first), at most
//   max_provisional_connections of them. Only when that queue is full too (and the newcomer's
//   address holds as many of it as any) is the new connection closed at once, before any byte is
//   read. While a cap is reached, an untrusted reply that makes no progress for
//   stalled_write_timeout ends its connection (one connection every 50 ms at most, so that a crowd
//   is not renewed all at once). A crowd of idle, silent or half-sent connections, of unread
//   replies or of one key's readers thus cannot shut a trusted client out.
// - A cap on the request bodies held at once over all connections, and a share of it per key
//   that a head check named (ServerRequest::budget_key): a body that would pass either gets 503
//   with "Retry-After: 1" (the rest unread) instead of being read.
// - A cap on the reply bodies held at once over all connections (a body shared with its
//   source, ServerResponse::shared_body, is not a copy and does not count): a reply that would
//   pass it is replaced by 503 with "Retry-After: 1".
// - Every buffer a connection owns is bounded: the head by the header-block limit (431), a
//   chunk line, its extensions and the trailer section by the same limit (431), a body by the
//   body limit, for Content-Length and chunked bodies alike (413 once the announced length or
//   the chunks read pass it, the rest unread). The raw bytes of a head and of chunked framing
//   are each looked at once, however they are cut into reads.
// - Framing as RFC 9112 asks: a NUL, a bare CR or LF, or a folded line in the head or in
//   chunked framing, a request line that is not three parts separated by single spaces, two
//   different Content-Length values, Content-Length with Transfer-Encoding, a Transfer-Encoding
//   whose last coding is not chunked, a missing or repeated Host in HTTP/1.1: 400, and the
//   connection is closed. Leading empty lines before a request are skipped (however they are
//   cut into reads).
// - Pipelined requests are answered in order, one at a time.
// - Methods outside ServerOptions::methods (when set) get 405 with an Allow field, from the
//   head alone.
// - The inline handler, when given, sees every request without a body first, on the I/O
//   thread; it answers or passes the request on to the head check and the handler.
// - The head check, when given, sees every request once its head has arrived and before any
//   body byte is read; it may answer (the body is then not read) or leave a note for the
//   handler. "Expect: 100-continue" is answered only after it let the request pass.
// - TLS 1.2 or later, ALPN "http/1.1" (a client that offers only other protocols is refused in
//   the handshake, one that offers none is served), no renegotiation.
// - A handler, head check or inline handler that throws answers 500 "internal server error"
//   (the details go to ServerOptions::error_log, never to the client).
// After an answer that closes the connection with request bytes still unread, the server stops
// sending, discards at most linger_bytes for at most linger_timeout (so that the client can
// read the answer instead of a reset), and closes.
//
// Memory: every buffer of a connection is given back when the connection ends. The server sets
// no allocator policy of the process (thresholds, trimming): that is the program's choice, but
// with ServerOptions::trim_memory_when_idle it hands the allocator's free pages back to the
// system when its last connection has ended (what a flood leaves behind).
//
// Replies: the status line, the handler's fields (its Content-Length, Transfer-Encoding and
// Connection are dropped: the server frames the reply), Content-Type (unless empty), Date,
// Content-Length, and "Connection: close" when the connection ends after it.

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path
  Headers headers;
  std::string body;
  std::string remote_addr;  // the client's address (an IPv4-mapped address as plain IPv4)
  int remote_port = 0;
  bool tls = false;
  // Left by the head check for the handler of the same request (the server does not read it).
  std::string head_note;
  // Left by the head check: the client the request's body and reply count against
  // (ServerOptions::max_bodies_in_flight_bytes_per_key, max_requests_in_flight_per_key); empty:
  // no share of its own.
  std::string budget_key;
  // Left by the head check (or the inline handler): who the client is, for admission.
  enum class Standing {
    kUnknown,   // not said: served as any client
    kTrusted,   // served whatever the caps; its connection never makes room for another
    kKnown,     // authenticated: its replies in flight are bounded per budget_key
    kRejected,  // answered, then the connection is closed
  };
  Standing standing = Standing::kUnknown;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body instead of `body`: an immutable buffer shared with its source, held
  // (not copied) until the reply is written.
  std::shared_ptr<const std::string> shared_body;
  std::string content_type = "text/plain; charset=utf-8";
};

// Runs on the handler pool; one request at a time per connection, any number at once overall.
using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;
// Called once the head of a request has arrived, before any body byte is read (body empty),
// on the handler pool. Returning true means it has answered: the body is not read and, when
// one was announced, the connection is closed after the answer. It may set req.head_note,
// req.budget_key and req.standing.
using HeadCheck = std::function<bool(ServerRequest&, ServerResponse&)>;
// Called first for every request that has no body, on the I/O thread of its connection: it
// must not block (no file or network I/O, no lock held for long). Returning true means it has
// answered; false passes the request, as it is, on to the head check and the handler on the
// pool. It may set req.head_note, req.budget_key and req.standing; once it answers, nothing reads
// the request's headers again (a failure's log line names its method and target), so it may move
// them out.
using InlineHandler = std::function<bool(ServerRequest&, ServerResponse&)>;

struct ServerOptions {
  // Address to bind ("" listens on every IPv4 and IPv6 address) and port (0: any free one).
  std::string bind_address;
  int port = 0;
  // PEM certificate chain (leaf first) and private key; both empty: plain HTTP.
  std::string cert_chain_pem;
  std::string key_pem;
  // PEM roots for client certificates; when set, every client must present one that chains to
  // them.
  std::string client_ca_pem;

  // Methods served; others get 405 from the head. Empty: every method reaches the handler.
  std::vector<std::string> methods;

  // Bytes of a request head (request line and fields, with their line ends): 431 beyond it.
  size_t max_header_bytes = 32 << 10;
  // Bytes of a request body, however it is framed: 413 beyond it.
  size_t max_payload_bytes = 16 << 20;
  // Bytes of request bodies held at once over all connections, from their first byte until
  // their handler returns: an announced length counts in full from the head, a chunked body as
  // it grows. A body that would pass it gets 503 and its connection is closed. The default
  // holds 16 bodies at the default payload limit.
  size_t max_bodies_in_flight_bytes = 256 << 20;
  // The most of that which the bodies of one budget key (ServerRequest::budget_key) may hold at
  // once; 0: no share per key.
  size_t max_bodies_in_flight_bytes_per_key = 0;
  // Bytes of reply bodies copied for their replies (not ServerResponse::shared_body) held at
  // once over all connections, from the handler's return until written.
  size_t max_replies_in_flight_bytes = 256 << 20;

  Seconds handshake_timeout{10};  // TCP accept to the end of the TLS handshake
  // Once the client's first flight has come (the server answers it at once, a signature made),
  // the rest of the handshake is due within this of its arrival, when that is later: a client
  // that leaves its handshake half done loses nothing when it is ended and starts another, which
  // costs the server another signature, so a short deadline only makes such a crowd cost more
  // (nginx keeps them 60 s too). Such a handshake is pending until then (see above).
  Seconds answered_handshake_timeout{60};
  Seconds head_timeout{10};  // the whole head of a request, from its first byte
  // A body must bring at least body_progress_bytes (or its end) in every period of
  // body_progress_timeout; 16 KiB in 10 s is a floor of 1.6 KiB/s.
  Seconds body_progress_timeout{10};
  size_t body_progress_bytes = 16 << 10;
  // Every 256 KiB piece of a reply must be taken by the client within this time.
  Seconds write_timeout{30};
  // A reply of an untrusted client that has made no progress (the client took none of its
  // bytes) for this long may make room for a new connection at a cap (see above).
  Seconds stalled_write_grace{3};
  // While a cap that concerns the connection is reached, a reply of an untrusted client that
  // has made no progress for this long ends the connection (a slow reader that keeps taking
  // bytes goes on).
  Seconds stalled_write_timeout{8};
  // Wait for the next request on a kept-alive connection.
  Seconds keep_alive_timeout{5};
  // Requests served on one connection before it is closed.
  size_t keep_alive_max_count = 100;
  // After an answer that closes a connection with input unread: discard at most this many
  // bytes, for at most this long, before closing.
  size_t linger_bytes = 256 << 10;
  Seconds linger_timeout{2};

  // Open connections, overall and from one client address; over a cap, a new connection takes
  // the place of a provisional one (see above). 128 per address leaves wide room for the agent and
  // seeder of a node (at most 10 idle connections each to a store) and for clients behind one
  // NAT address. max_connections is also the most taken from the listener's queue that wait to
  // be registered (the address holding the fewest goes first; past it, the latest of the address
  // with the most waiting is refused before any byte of it is read).
  size_t max_connections = 1024;
  size_t max_connections_per_client = 128;
  // Provisional connections (TLS handshake, request head, keep-alive wait) open at once; over
  // it, the provisional one to go first makes room. Also the most admitted over the caps while
  // their heads are checked, and the most held for a place (see above).
  size_t max_provisional_connections = 256;
  // Connections in their TLS handshake at once, over every address (an address's own are
  // bounded by its cap). A handshake whose client owes the next step holds its place until its
  // deadline (answered_handshake_timeout) rather than make room for a newcomer (which would cost
  // a handshake of its own); at this bound a newcomer waits for a place. Each holds about 80 KB.
  size_t max_handshakes = 768;
  // A connection let in over a cap (or from an address at its cap) that has not sent its whole
  // head within this long of its acceptance is the first to go for a newcomer; such closings
  // are paced so that each newcomer has about this long to deliver its head.
  std::chrono::milliseconds delivery_bound{1000};
  // Requests that the untrusted clients of one key (ServerRequest::budget_key) have in flight at
  // once, from the verdict on the head until the reply is written; the next waits for one of
  // them to end. 0: no bound.
  size_t max_requests_in_flight_per_key = 8;
  // A reply that holds a slot of its key and has made no progress for this long ends when a
  // request of the key from another address waits for a slot.
  std::chrono::milliseconds stalled_slot_grace{1000};

  // Threads that run the connections (never blocked by a handler on the pool; each runs its own
  // event loop) and threads that run the handlers (0 is taken as 1).
  size_t io_threads = 2;
  size_t threads = 8;

  // When the last open connection ends, return the allocator's free memory to the system
  // (malloc_trim), at most once a second: after a crowd has gone, the memory its buffers took
  // is otherwise kept by the allocator's arenas.
  bool trim_memory_when_idle = false;

  // Receives what a client is not told: a handler's exception, an accept failure. Called from
  // any thread; none: dropped.
  std::function<void(std::string_view)> error_log;
};

// The error that ends Serve() after Stop(): "http: Server closed".
Error ErrServerClosed();
bool IsServerClosed(const Error& err);

// Thread-safe: Serve on one thread, Stop and the queries from any. The server may be destroyed
// at any time except from within its own handler; serving state is shared with the threads
// that serve, so destroying it while another thread is in Serve() stops serving safely.
class Server {
 public:
  // Sets up the server and binds its socket. Errors: bad TLS material, bind failures.
  static Result<std::shared_ptr<Server>> Listen(const ServerOptions& options, Handler handler,
                                                HeadCheck head_check = {},
                                                InlineHandler inline_handler = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // "host:port" of the bound socket ("[::]:port" for the dual-stack case).
  std::string Addr() const;
  bool TLS() const;

  // Serves until Stop() (then returns ErrServerClosed()) or until the listener fails. Serves
  // at most once; a Server stopped before Serve() returns at once. When it returns, every
  // thread it started has ended and no handler runs any more.
  Error Serve();
  // Closes the listener and every connection; safe from any thread, any number of times.
  void Stop();

  // Connections open at the moment (those taken from the listener and not yet registered
  // among them), and the provisional ones among them (for tests and diagnostics).
  size_t OpenConnections() const;
  size_t ProvisionalConnections() const;
  // Connections that wait for a place: held (see ServerOptions), or taken from the listener
  // and not yet registered; for tests and diagnostics.
  size_t HeldConnections() const;
  // The requests of a key in flight (from every address, or from one), and those of every key
  // that wait for one of their key's (ServerOptions::max_requests_in_flight_per_key), for tests
  // and diagnostics.
  size_t RequestsInFlight(const std::string& key) const;
  size_t RequestsInFlight(const std::string& key, const std::string& address) const;
  size_t RequestsWaiting() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

using ServerPtr = std::shared_ptr<Server>;

// A one-shot background server: Start serves it on a thread of its own, once.
class ManagedServer {
 public:
  virtual ~ManagedServer() = default;
  // Closes the server at once (listener and connections); serving then ends.
  virtual Error Close() = 0;
  virtual bool HasCompleted() = 0;
  // The server being served (its listener is part of it).
  virtual ServerPtr Listener() = 0;
  virtual Error Result() = 0;
  virtual ServerPtr Server() = 0;
  // Starts serving in the background; a second call: "Start can be called only once".
  virtual Error Start() = 0;
  virtual bool StartCalled() = 0;
};

using ManagedServerPtr = std::shared_ptr<ManagedServer>;

// Null when the server is missing.
ManagedServerPtr NewManagedServer(ServerPtr server);

}  // namespace tolvo::lib::http
