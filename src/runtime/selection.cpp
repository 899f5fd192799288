#include "runtime/selection.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "util/files.h"

namespace quorvane {

namespace fs = std::filesystem;

static bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view runtime_adapter_name(RuntimeAdapter adapter) {
  switch (adapter) {
    case RuntimeAdapter::codex: return "codex";
    case RuntimeAdapter::claude: return "claude";
    case RuntimeAdapter::script: return "script";
    case RuntimeAdapter::heuristic: return "heuristic";
    case RuntimeAdapter::unavailable: break;
  }
  return "unavailable";
}

std::optional<std::string> find_codex_binary() {
  std::optional<std::string> candidate;
  if (const char* env = std::getenv("QUORVANE_CODEX"); env && is_regular_file(env)) candidate = env;
  if (!candidate) candidate = find_executable("codex");
  if (!candidate) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(*candidate, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

std::optional<std::string> find_claude_binary() {
  if (const char* env = std::getenv("QUORVANE_CLAUDE"); env && is_regular_file(env)) return std::string(env);
  return find_executable("claude");
}

bool codex_signed_in() {
  fs::path folder;
  if (const char* home = std::getenv("CODEX_HOME")) folder = home;
  else folder = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".codex";
  if (is_regular_file((folder / "auth.json").string())) return true;
  return std::getenv("OPENAI_API_KEY") != nullptr;
}

static RuntimeAdapter auto_adapter() {
  if (find_codex_binary() && codex_signed_in()) return RuntimeAdapter::codex;
  if (find_claude_binary()) return RuntimeAdapter::claude;
  return RuntimeAdapter::unavailable;
}

RuntimeAdapter resolve_runtime_adapter(std::string_view name) {
  if (name == "codex") return find_codex_binary() ? RuntimeAdapter::codex : RuntimeAdapter::unavailable;
  if (name == "claude") return find_claude_binary() ? RuntimeAdapter::claude : RuntimeAdapter::unavailable;
  if (name == "script") return RuntimeAdapter::script;
  if (name == "heuristic") return RuntimeAdapter::heuristic;
  return auto_adapter();
}

Json runtime_status_json() {
  auto codex = find_codex_binary();
  auto claude = find_claude_binary();
  RuntimeAdapter choice = auto_adapter();
  Json status = Json::object();
  status["codex"] = {{"path", codex ? Json(*codex) : Json(nullptr)}, {"signed_in", codex_signed_in()}};
  status["claude"] = {{"path", claude ? Json(*claude) : Json(nullptr)}};
  status["auto_choice"] = choice == RuntimeAdapter::unavailable ? Json(nullptr) : Json(runtime_adapter_name(choice));
  return status;
}

}  // namespace quorvane
