// The API reference document held against the running API: each call names
// the operation it exercises, and its request and answer are checked
// against that operation's entry of the document the panel itself serves.
//
// A call fails when its path does not fit the operation's path, when its
// body carries a key the documented body does not name (or does not fit
// it), when the answer's status is not the one expected or is not among the
// documented ones, or when the answer does not fit the documented schema of
// that status: the envelope with `data` for a JSON success, `ApiResponse`
// for an error, the media type for any other success.
//
// Each test leaves, in CORVATEL_CONTRACT_SEEN_DIR, the file "<suite>.<test>"
// listing the operations that answered it 200 with nothing found wrong; the
// entry http/contract_all_operations reads them all after the contract
// entries have run and names every operation of the document none of them
// saw so.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/schema_check.h"

namespace corvatel::testing {

class ContractCaller {
 public:
  // Reads the document from the panel; `token` is the caller of every call.
  explicit ContractCaller(std::string token) : token_(std::move(token)) {
    // The document itself is fetched without credentials, as any caller can.
    const ApiAnswer served = CallApi("GET", "/openapi.json", "");
    EXPECT_EQ(served.status, 200);
    document_ = served.body;
    for (const auto& [path, item] : document_["paths"].items()) {
      for (const auto& [method, operation] : item.items()) {
        operations_[operation["operationId"].get<std::string>()] = {AsciiUpper(method), path};
      }
    }
  }

  const Json& document() const { return document_; }

  // The caller of the calls that follow.
  void UseToken(std::string token) { token_ = std::move(token); }

  // Calls `operation_id` on `target` (its path with values in the braces,
  // plus any query), expecting `status`; the answer for further steps.
  ApiAnswer Call(const std::string& operation_id, const std::string& target, int status,
                 std::optional<Json> body = std::nullopt) {
    std::optional<std::string> sent;
    if (body) sent = body->dump();
    return Exchange(operation_id, target, status, body, sent, "application/json");
  }

  // A call whose body is no JSON (an upload); its body is not checked.
  ApiAnswer CallRaw(const std::string& operation_id, const std::string& target, int status, const std::string& body,
                    const std::string& content_type) {
    return Exchange(operation_id, target, status, std::nullopt, body, content_type);
  }

  // Each of `ids` was answered 200 at least once by a call of this caller.
  void ExpectAnswered200(const std::set<std::string>& ids) const {
    for (const std::string& id : ids) {
      auto answered = answered_.find(id);
      EXPECT_TRUE(answered != answered_.end() && answered->second.contains(200)) << id << " was never answered 200";
    }
  }

  // Writes the operations that answered 200 with nothing found wrong, one
  // per line, to `file`.
  void WriteFitting200(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::trunc);
    for (const std::string& id : fitting_200_) out << id << "\n";
    out.close();
    EXPECT_TRUE(out) << "cannot write " << file;
  }

  // Every operation of `tags` except `elsewhere` was answered `200` at least
  // once by a call of this caller.
  void ExpectEveryOperationCalled(const std::set<std::string>& tags, const std::set<std::string>& elsewhere) const {
    for (const auto& [id, where] : operations_) {
      const Json& operation = document_["paths"][where.second][AsciiLower(where.first)];
      if (!tags.contains(operation["tags"][0].get<std::string>()) || elsewhere.contains(id)) continue;
      auto answered = answered_.find(id);
      EXPECT_TRUE(answered != answered_.end() && answered->second.contains(200)) << id << " was never answered 200";
    }
  }

 private:
  // A check of the call that finds a fault adds a failure to the test.
  static int FailuresSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  ApiAnswer Exchange(const std::string& operation_id, const std::string& target, int status,
                     const std::optional<Json>& body, std::optional<std::string> sent,
                     const std::string& content_type) {
    const int failures_before = FailuresSoFar();
    ApiAnswer answer = CheckedExchange(operation_id, target, status, body, std::move(sent), content_type);
    if (answer.status == 200 && FailuresSoFar() == failures_before) fitting_200_.insert(operation_id);
    return answer;
  }

  ApiAnswer CheckedExchange(const std::string& operation_id, const std::string& target, int status,
                            const std::optional<Json>& body, std::optional<std::string> sent,
                            const std::string& content_type) {
    auto found = operations_.find(operation_id);
    if (found == operations_.end()) {
      ADD_FAILURE() << operation_id << ": no such operation in the document";
      return {};
    }
    const auto& [method, path] = found->second;
    const Json& operation = document_["paths"][path][AsciiLower(method)];
    const std::string at = operation_id + " " + method + " " + target;
    EXPECT_TRUE(PathFits(path, target)) << at << ": does not fit " << path;

    const SchemaCheck check(document_);
    // An empty object names no key, so it is no undocumented body.
    if (body && !(body->is_object() && body->empty() && !operation.contains("requestBody"))) {
      if (!operation.contains("requestBody")) {
        ADD_FAILURE() << at << ": the document takes no body";
      } else {
        const Json& schema = operation["requestBody"]["content"]["application/json"]["schema"];
        for (const std::string& fault : check.Faults(schema, *body, "body")) ADD_FAILURE() << at << ": " << fault;
      }
    }
    if (!sent && (method == "PUT" || method == "POST" || method == "DELETE")) sent = "";
    const auto started = std::chrono::steady_clock::now();
    const ApiAnswer answer = CallApi(method, target, token_, sent, content_type);
    const auto took = std::chrono::steady_clock::now() - started;
    // A slow call is named, so that a time-out below can be told from a
    // wrong answer.
    if (took > std::chrono::seconds(5)) {
      std::cerr << at << ": took " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s\n";
    }
    answered_[operation_id].insert(answer.status);

    EXPECT_EQ(answer.status, status) << at << ": " << answer.raw.substr(0, 300);
    const std::string code = std::to_string(answer.status);
    if (!operation["responses"].contains(code)) {
      ADD_FAILURE() << at << ": answered " << code << ", which the document does not list";
      return answer;
    }
    const Json& content = operation["responses"][code]["content"];
    if (!content.contains("application/json")) return answer;  // media answers: checked by their caller
    if (answer.body.is_null()) {
      ADD_FAILURE() << at << ": answer is no JSON: " << answer.raw.substr(0, 200);
      return answer;
    }
    const Json& schema = content["application/json"]["schema"];
    for (const std::string& fault : check.Faults(schema, answer.body, "answer")) ADD_FAILURE() << at << ": " << fault;
    if (schema.contains("properties") && schema["properties"].contains("data") && !answer.body.contains("data")) {
      ADD_FAILURE() << at << ": documented data missing";
    }
    return answer;
  }

  static std::string AsciiUpper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    return text;
  }

  // Literal segments equal, each braced one filled; the last braced segment
  // may take the rest (the route destination is a catch-all).
  static bool PathFits(const std::string& path, const std::string& target) {
    const std::vector<std::string> want = SplitString(path, '/');
    const std::string bare = target.substr(0, target.find('?'));
    const std::vector<std::string> got = SplitString(bare, '/');
    if (got.size() < want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      const bool braced = want[i].starts_with('{');
      if (braced ? got[i].empty() : got[i] != want[i]) return false;
    }
    return got.size() == want.size() || want.back().starts_with('{');
  }

  std::string token_;
  Json document_;
  std::map<std::string, std::pair<std::string, std::string>> operations_;  // id -> method, path
  std::map<std::string, std::set<int>> answered_;
  std::set<std::string> fitting_200_;  // ids answered 200 with nothing found wrong
};

// A fresh panel on the sandbox host with an uplink whose address new
// networks take, and a caller holding "*"; a file's fixture adds what its
// scenario needs to the host before the start.
class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(CORVATEL_CONTRACT_SEEN_DIR);
    // A test that ends early leaves no list of an earlier run behind.
    std::filesystem::remove(SeenFile());
    PrepareHost(Settings());
    // No scheduled archive may turn up among the ones a test lists.
    WriteDataFile("backups/config", R"({"number_backups":10,"every_day":false})");
    AddPublicUplink(kContractAddress);
    AddGroup("admin", {"*"}, "Full access to all resources");
    AddUser({.username = "chief", .groups = {"admin"}});
    PrepareScenario();
    token_ = AddToken("chief");
    StartPanel(panel_, token_);
    api_.emplace(token_);
  }

  void TearDown() override {
    if (api_) api_->WriteFitting200(SeenFile());
    panel_.reset();
    ClearVpnHostState();
  }

  static std::filesystem::path SeenFile() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::filesystem::path(CORVATEL_CONTRACT_SEEN_DIR) /
           (std::string(test->test_suite_name()) + "." + test->name());
  }

  virtual std::vector<std::string> Settings() const { return {}; }
  // Users, files and links the scenario needs before the panel starts.
  virtual void PrepareScenario() {}

  static constexpr char kContractAddress[] = "203.0.113.30";
  std::string token_;
  std::optional<RunningPanel> panel_;
  std::optional<ContractCaller> api_;
};

}  // namespace corvatel::testing
