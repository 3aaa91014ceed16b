// Stand-ins shared by the vault client's tests: a device key, a token
// source that counts what it is asked, an in-process HTTP service that
// records requests and answers from a script, and a clock that only moves
// when a sleep asks it to.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/httpx/httpx.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/client.h"

namespace zv::zvvhttp::testfakes {

inline std::string Seed(char fill = 7) { return std::string(32, fill); }

inline std::string DeviceIDOf(const std::string& seed) {
  return DeviceIdentityOf(seed).value().DeviceID;
}

inline std::string SignPubOf(const std::string& seed) {
  return DeviceIdentityOf(seed).value().SignPub;
}

// Hands out "tok-1", "tok-2", ...: a new token after each Invalidate of the
// current one, or the error set in fail.
class CountingTokens : public TokenSource {
 public:
  CountingTokens(std::string audience, std::string issuer)
      : audience_(std::move(audience)), issuer_(std::move(issuer)) {}
  std::string Audience() const override { return audience_; }
  std::string Issuer() const override { return issuer_; }
  void Invalidate(std::string_view scope, std::string_view token) override {
    std::lock_guard<std::mutex> l(mu);
    invalidated.emplace_back(std::string(scope) + " " + std::string(token));
    if (token == Current()) ++minted;
  }
  Result<std::string> Token(const ctx::Context&, std::string_view scope) override {
    std::lock_guard<std::mutex> l(mu);
    scopes.emplace_back(scope);
    if (fail) return fail;
    return Current();
  }
  std::string Current() const { return "tok-" + std::to_string(minted); }

  std::mutex mu;
  int minted = 1;
  Error fail;
  std::vector<std::string> scopes, invalidated;

 private:
  std::string audience_, issuer_;
};

// An answer of the in-process service; an error makes the send fail.
struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Error fail;
};

inline Scripted Answer(int status, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Scripted{status, std::move(body), std::move(headers), {}};
}

// Answers requests from a queue (the last answer repeats) and records each.
class ScriptedHTTP {
 public:
  explicit ScriptedHTTP(std::vector<Scripted> answers = {Answer(200, "{}")})
      : answers_(answers.begin(), answers.end()) {}
  HTTPDo Do() {
    return [this](const ctx::Context&, const httpx::Request& req) -> Result<httpx::Response> {
      std::lock_guard<std::mutex> l(mu_);
      requests.push_back(req);
      if (before_answer) before_answer(req);
      Scripted a;
      if (handler) {
        a = handler(req);
      } else {
        a = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
      if (a.fail) return a.fail;
      httpx::Response r;
      r.status = a.status;
      r.body = a.body;
      r.headers = a.headers;
      return r;
    };
  }
  void Script(std::vector<Scripted> answers) {
    std::lock_guard<std::mutex> l(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::vector<httpx::Request> requests;
  std::function<void(const httpx::Request&)> before_answer;
  // Answers every request in place of the queue when set.
  std::function<Scripted(const httpx::Request&)> handler;

 private:
  std::mutex mu_;
  std::deque<Scripted> answers_;
};

inline std::string HeaderOf(const httpx::Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (k == name) return v;
  return "";
}

inline int HeaderCount(const httpx::Request& req, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : req.headers) n += k == name ? 1 : 0;
  return n;
}

// A clock that stands still; each sleep moves it on by the time slept and
// is recorded, or fails with sleep_error.
struct FakeTime {
  Clock::time_point now = Clock::time_point(std::chrono::hours(500000));
  std::vector<std::chrono::milliseconds> slept;
  Error sleep_error;

  ClientTiming Timing() {
    ClientTiming t;
    t.now = [this] { return now; };
    t.sleep = [this](const ctx::Context&, std::chrono::milliseconds d) -> Error {
      slept.push_back(d);
      if (sleep_error) return sleep_error;
      now += d;
      return {};
    };
    return t;
  }
};

// The members of a proof header whose signature verifies with pub_b64,
// or a null value.
inline zvv1::Value VerifiedProof(const std::string& header, const std::string& pub_b64) {
  const size_t dot = header.find('.');
  if (dot == std::string::npos) return {};
  auto payload = zvv1::B64Decode(header.substr(0, dot));
  auto pub = zvv1::B64Decode(pub_b64);
  if (!payload.ok() || !pub.ok()) return {};
  auto doc = zvv1::CJSONParse(*payload);
  if (!doc.ok()) return {};
  if (!zvv1::VerifyDetached(zvv1::kCtxProof, *doc, header.substr(dot + 1), *pub)) return {};
  return *doc;
}

}  // namespace zv::zvvhttp::testfakes
