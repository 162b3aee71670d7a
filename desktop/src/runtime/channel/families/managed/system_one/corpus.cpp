#include "runtime/channel/families/managed/system_one/corpus.hpp"

#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/system_one/adapter_files.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

constexpr std::string_view kCorpusFile = "qualification_corpus.json";
constexpr std::uint64_t kOverflowLines = kContextTokens + 1;

std::string_view corpus_text() {
  for (const auto& file : adapter_files()) {
    if (file.name == kCorpusFile) return file.bytes;
  }
  return {};
}

const json::Value* path(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &root;
  for (auto key : keys) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

Result<json::Value> corpus() {
  auto parsed = json::parse(corpus_text());
  if (!parsed) return fail("system_one_local_engine_unqualified");
  const json::Value& c = *parsed;
  const auto* contract = c.find("contract");
  const auto* context = c.find("context_tokens");
  bool ok = contract != nullptr && contract->is_string() && contract->as_string() == kQualificationContract &&
            context != nullptr && context->kind() == json::Kind::unsigned_integer &&
            context->as_unsigned() == kContextTokens;
  for (auto purpose : kPurposes) {
    if (!ok) break;
    const auto* cases = path(c, {"purposes", purpose, "cases"});
    ok = cases != nullptr && cases->is_array() && cases->as_array().size() == 8;
    for (auto model : {kGgufModel, kMlxModel}) {
      const auto* thresholds = path(c, {"local_thresholds", model, purpose});
      ok = ok && thresholds != nullptr && thresholds->is_object();
    }
  }
  if (!ok) return fail("system_one_local_engine_unqualified");
  return parsed;
}

json::Value overflow_request(std::string_view model_id) {
  std::string state;
  state.reserve(kOverflowLines * 9);
  char line[10];
  for (std::uint64_t n = 0; n < kOverflowLines; ++n) {
    std::snprintf(line, sizeof line, n == 0 ? "%08llx" : "\n%08llx", static_cast<unsigned long long>(n));
    state += line;
  }
  json::Value check = json::Object{};
  check.push("type", "noul");
  check.push("instructions", "Does this input contain a hexadecimal number?");
  json::Value questions = json::Object{};
  questions.push("check", std::move(check));
  json::Value request = json::Object{};
  request.push("model", model_id);
  request.push("state", std::move(state));
  request.push("questions", std::move(questions));
  request.push("context_tokens", kContextTokens);
  request.push("truncate", false);
  return request;
}

Result<bool> allowed_probe(const Binding& binding, const json::Value& request) {
  auto c = KELTO_TRY(corpus());
  const auto* cases = path(c, {"purposes", binding.purpose, "cases"});
  if (cases == nullptr || !cases->is_array()) return fail("system_one_local_engine_unqualified");
  for (const auto& item : cases->as_array()) {
    const auto* probe = item.find("request");
    json::Value expected = probe != nullptr ? *probe : json::Value();
    if (expected.is_object()) {
      std::erase_if(expected.as_object(), [](const json::Member& m) { return m.key == "model"; });
      expected.push("model", binding.model_id);
    }
    if (same_json(expected, request)) return true;
  }
  return same_json(overflow_request(binding.model_id), request);
}

std::string hex_digest(std::string_view bytes) { return sha256_hex(bytes).value_or(std::string()); }

Result<std::string> compiled_adapter_fingerprint() {
  json::Value files = json::Object{};
  for (const auto& file : adapter_files()) {
    auto sha = sha256_hex(file.bytes);
    if (!sha) return fail("system_one_local_engine_unqualified");
    files.push(std::string(file.name), *sha);
  }
  return digest(files);
}

bool same_json(const json::Value& a, const json::Value& b) {
  json::Value x = a;
  json::Value y = b;
  x.normalize();
  y.normalize();
  return x == y;
}

}  // namespace kelto::runtime_control::managed::system_one
