/*
 * Sends authenticated JSON requests to Resource Manager and waits for the operations they start.
 * Send is the single path to the network: it gets the token, sets the headers and turns any status
 * outside 200-299 into an error. DoAndWait makes the first call, picks one of three waits from the
 * reply, and then alternates WaitFor (sleep) and Poll (GET with retries). One deadline, fixed
 * before the first call, is passed through all of these steps.
 */
#include "lib/azure/arm.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/gofmt/gofmt.h"

namespace tolvo::lib::azure {
namespace {

// An unknown state such as "Running" is not final, and neither is "", so callers must deal with
// the empty case themselves.
bool Final(std::string_view s) {
  return http::EqualFold(s, "Succeeded") || http::EqualFold(s, "Failed") ||
         http::EqualFold(s, "Canceled");
}

// Takes only a whole non-negative number: "120" gives 120 s and "7200" is capped at 3600 s. The
// date form of the header, "5s", a negative number or one that overflows gives the fallback.
std::chrono::seconds RetryAfter(const http::Response& r, std::chrono::seconds fallback) {
  const std::string v = r.headers.Get("Retry-After");
  int64_t s = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || s < 0) return fallback;
  return std::chrono::seconds(std::min<int64_t>(s, 3600));
}

// The error of a failed operation body ({"status":"Failed","error":{code,message}}).
ApiError OperationError(std::string_view what, const http::Response& r, const std::string& state) {
  // Used for its code and message only. Its error text is replaced below, because the poll itself
  // succeeded and the text would report a status such as 200 instead of the operation's state.
  ApiError e = DecodeJsonError(what, r.status, r.reason, r.body);
  e.err = Error::New(std::string(what) + ": operation " + state +
                     (e.code.empty() ? "" : ": " + e.code) +
                     (e.message.empty() ? "" : ": " + e.message));
  return e;
}

}  // namespace

// DoAndWait treats "" from here as an error, whereas "" from ProvisioningState means there is
// nothing to wait for.
std::string OperationStatus(std::string_view body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("status");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ProvisioningState(std::string_view body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto props = doc.find("properties");
  if (props == doc.end() || !props->is_object()) return {};
  auto it = props->find("provisioningState");
  return it != props->end() && it->is_string() ? it->get<std::string>() : std::string();
}

ArmClient::ArmClient(ArmOptions options)
    : options_(std::move(options)), http_(ServiceHttpOptions()) {}

// The clock and sleeper are raw pointers that are read at each use and never freed here, so a
// caller that sets them must keep them alive as long as the client.
const clock::Clock& ArmClient::Clock() const {
  return options_.clock ? *options_.clock : clock::DefaultClock();
}
clock::Sleeper& ArmClient::Sleeper() const {
  return options_.sleeper ? *options_.sleeper : clock::DefaultSleeper();
}

ApiResult<http::Response> ArmClient::Send(std::string_view method, const std::string& url,
                                          std::string body) const {
  if (!options_.token)
    return tl::unexpected(TransportError(Error::New("no Azure AD token source")));
  // The token is asked for on every send, not once per operation, so a late poll can use a newer
  // token than the first call did if the source has one.
  auto token = options_.token->Token();
  if (!token) return tl::unexpected(TransportError(token.error()));
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + *token);
  req.headers.Set("Accept", "application/json");
  if (!body.empty() || method == "PUT" || method == "PATCH" || method == "POST") {
    req.headers.Set("Content-Type", "application/json; charset=utf-8");
  }
  req.body = std::move(body);
  auto resp = http_.Do(req);
  if (!resp) return tl::unexpected(TransportError(resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    // The query is dropped from the error text. Poll URLs come from reply headers, so their query
    // is whatever the service put there.
    return tl::unexpected(DecodeJsonError(std::string(method) + " " + url.substr(0, url.find('?')),
                                          resp->status, resp->reason, resp->body));
  }
  return std::move(*resp);
}

ApiResult<http::Response> ArmClient::Do(std::string_view method, std::string_view path,
                                        std::string_view api_version, std::string body) const {
  return Send(method,
              options_.endpoint + std::string(path) + "?api-version=" + std::string(api_version),
              std::move(body));
}

// Reports the configured budget, not the time that has passed: a wait may give up earlier when its
// next sleep would not fit.
ApiError ArmClient::Late(std::string_view what) const {
  return TransportError(
      Error::New(std::string(what) + " did not complete within " +
                 gofmt::FormatDuration(std::chrono::nanoseconds(options_.poll.budget).count()))
          .WithKind(errors::kTimeout));
}

// Sleeps for the reply's delay unless that passes the deadline (then `late` is set).
bool ArmClient::WaitFor(const http::Response& last, clock::SteadyTime deadline,
                        ApiError& late) const {
  const auto delay = RetryAfter(last, options_.poll.interval);
  // A sleep that ends exactly on the deadline is still allowed. With a 900 s budget and a 60 s
  // delay, the wait goes on at 840 s elapsed but fails at 841 s, without sleeping first.
  if (Clock().SteadyNow() + delay > deadline) {
    late = Late("the long-running operation");
    return false;
  }
  if (!Sleeper().Sleep(delay)) {
    late = TransportError(Error::New("the wait for the long-running operation was stopped")
                              .WithKind(errors::kCanceled));
    return false;
  }
  return true;
}

ApiResult<http::Response> ArmClient::Poll(const std::string& url,
                                          clock::SteadyTime deadline) const {
  // This must come before Send, which attaches the bearer token to whatever URL it is given; the
  // URL here may come straight from a reply header.
  if (OriginOf(url) != OriginOf(options_.endpoint)) {
    return tl::unexpected(
        TransportError(Error::New("refusing to poll " + url.substr(0, url.find('?')) +
                                  ": not the Resource Manager endpoint")));
  }
  auto backoff = options_.poll.retry_backoff;
  // With 3 retries and a 30 s backoff this sends at most four times, sleeping 30, 60 and 120 s in
  // between. Status 0 also covers a failure to get a token. A 4xx is returned at once, as is the
  // last failure when the retries run out.
  for (int attempt = 0;; ++attempt) {
    auto resp = Send("GET", url, {});
    const bool retryable = !resp && (resp.error().status == 0 || resp.error().status >= 500);
    if (resp || !retryable || attempt >= options_.poll.retries) return resp;
    if (Clock().SteadyNow() + backoff > deadline)
      return tl::unexpected(Late("the long-running operation"));
    // A stopped sleep hands back the failure that led to the retry, not a kCanceled error as
    // WaitFor does.
    if (!Sleeper().Sleep(backoff)) return resp;
    backoff *= 2;
  }
}

ArmClient::Outcome ArmClient::DoAndWait(std::string_view method, std::string_view path,
                                        std::string_view api_version, std::string body) const {
  Outcome out;
  const std::string resource =
      options_.endpoint + std::string(path) + "?api-version=" + std::string(api_version);
  // Taken before the first call, so the time that call needs counts against the budget.
  const auto deadline = Clock().SteadyNow() + options_.poll.budget;
  auto first = Send(method, resource, std::move(body));
  if (!first) {
    out.error = first.error();
    return out;
  }
  // From here on an error no longer means that nothing happened: the service accepted the request
  // and the operation may still be running.
  out.started = true;
  // Both headers are read before the reply is moved into `last`. When both are present,
  // Azure-AsyncOperation wins and Location is not used.
  const std::string async = first->headers.Get("Azure-AsyncOperation");
  const std::string location = first->headers.Get("Location");
  http::Response last = std::move(*first);
  ApiError late;

  if (!async.empty()) {
    while (true) {
      // The delay comes from the most recent reply, so each poll can change the pace of the next
      // one.
      if (!WaitFor(last, deadline, late)) {
        out.error = late;
        return out;
      }
      auto polled = Poll(async, deadline);
      if (!polled) {
        out.error = polled.error();
        return out;
      }
      last = std::move(*polled);
      const std::string status = OperationStatus(last.body);
      if (http::EqualFold(status, "Succeeded")) break;
      if (Final(status)) {
        out.error = OperationError("the long-running operation", last, status);
        return out;
      }
      // Without this exit a reply with no status would be polled until the deadline. A non-empty
      // state that is not final goes round again.
      if (status.empty()) {
        out.error =
            TransportError(Error::New("the long-running operation's status reply has no status"));
        return out;
      }
    }
    // A deleted resource can no longer be read, so these methods finish with an empty body.
    if (method == "DELETE" || method == "POST") return out;
    auto result = Poll(resource, deadline);
    if (!result) {
      out.error = result.error();
      return out;
    }
    out.body = std::move(result->body);
    return out;
  }

  if (last.status == 202 && !location.empty()) {
    // An error status ends the loop through Poll, since Send returns a reply only for 200-299.
    // What leaves the loop normally is therefore another success status.
    while (last.status == 202) {
      if (!WaitFor(last, deadline, late)) {
        out.error = late;
        return out;
      }
      auto polled = Poll(location, deadline);
      if (!polled) {
        out.error = polled.error();
        return out;
      }
      last = std::move(*polled);
    }
    out.body = std::move(last.body);
    return out;
  }

  // Reached when there is no Azure-AsyncOperation header and the reply is not a 202 with a
  // Location. A body without a provisioningState skips the loop and is returned as the result.
  std::string state = ProvisioningState(last.body);
  while (!state.empty() && !Final(state)) {
    if (!WaitFor(last, deadline, late)) {
      out.error = late;
      return out;
    }
    auto polled = Poll(resource, deadline);
    if (!polled) {
      out.error = polled.error();
      return out;
    }
    last = std::move(*polled);
    state = ProvisioningState(last.body);
  }
  // The state is now final or empty. A resource that stops reporting a state counts as finished,
  // so only "Failed" and "Canceled" become errors.
  if (!state.empty() && !http::EqualFold(state, "Succeeded")) {
    out.error = OperationError("the long-running operation", last, state);
    return out;
  }
  out.body = std::move(last.body);
  return out;
}

}  // namespace tolvo::lib::azure
