/*
 * Runs the commands that need the daemon: first-run setup, opening the web UI, and showing or
 * stopping the daemon. Each handler works over the context's connection and returns the daemon's
 * error when a call fails. Links that open the web UI come from one function, which requests a new
 * code for each link; the text report of setup shows only the bare address and so uses up no code.
 */
#include "cli/commands/setup_commands.h"

#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "platform/opener.h"
#include "util/files.h"
#include "util/json.h"
#include "util/version.h"

namespace quorvane {

namespace {

// Anything but an array counts as zero, so a malformed list reads as no economies.
size_t array_length(const Json& value) { return value.is_array() ? value.size() : 0; }


// Accepts one or more of 0-9 and lowercase a-f: "3fa9" passes, while "3FA9", an empty string or a
// number fails. An accepted code can go into the URL without escaping.
bool is_hex_code(const Json& code) {
  if (!code.is_string() || code.get_ref<const std::string&>().empty()) return false;
  for (char c : code.get_ref<const std::string&>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<std::string> web_ui_address(const DaemonConnection& connection) {
  auto link = daemon_call(connection, "quorvane_open", Json::object());
  if (!link) return fail(link.error());
  const Json& code = json_member(*link, "code");
  if (!is_hex_code(code)) return fail("protocol", "the daemon answered no web UI code");
  return "http://127.0.0.1:" + std::to_string(connection.port) + "/?code=" + code.get<std::string>();
}

Result<void> open_web_ui(const DaemonConnection& connection) {
  auto address = web_ui_address(connection);
  if (!address) return fail(address.error());
  // A second request, not a reuse of the first address: a code works once, so the browser opened
  // below would otherwise spend the one in the printed link. Both are fetched before anything
  // prints, so a failure here leaves no output.
  auto printed = web_ui_address(connection);
  if (!printed) return fail(printed.error());
  // Printed before the opener runs, which may hold the terminal (a text browser) until it ends.
  print_text("Open Quorvane: " + *printed +
             " (works once, within a minute; over SSH, forward the port first)\n");
  // The opener's failure and exit status are deliberately ignored: the printed link still works.
  [[maybe_unused]] auto opened = open_workspace(*address);
  return {};
}

std::string display_address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string display_address_with_hint(uint16_t port) {
  return display_address(port) + " (run `quorvane open` for a link)";
}

Result<void> run_setup_command(const CommandContext& context) {
  auto status = daemon_call(context.connection, "status", Json::object());
  if (!status) return fail(status.error());
  const Json& economies = json_member(*status, "economies");

  Json created = nullptr;
  std::optional<Json> create_params;
  // An outcome creates an economy even when others exist; the create flag alone does so only when
  // the list is empty, so repeating setup with it adds no second one. With neither, `created`
  // stays null.
  if (auto outcome = flag(context.args.flags, "outcome")) {
    create_params = Json{{"outcome", *outcome}};
  } else if (array_length(economies) == 0 && context.args.flags.contains("create")) {
    create_params = Json{{"name", "My economy"}, {"outcome", ""}};
  }
  if (create_params) {
    auto made = daemon_call(context.connection, "economy.create", *create_params);
    if (!made) return fail(made.error());
    created = std::move(*made);
  }

  if (context.json) {
    // This request comes after the creation above, so its failure can end the command with the new
    // economy already made.
    auto ui = web_ui_address(context.connection);
    if (!ui) return fail(ui.error());
    print_json_result(Json{{"created", created},
                           {"daemon", {{"port", context.connection.port}}},
                           {"data", data_dir()},
                           {"economies", array_length(economies)},
                           {"installed", true},
                           {"next_step", json_member(*status, "next_step")},
                           {"ready", json_member(*status, "ready")},
                           {"runtime", json_member(*status, "runtime")},
                           {"ui", *ui},
                           {"version", kVersion}});
    return {};
  }
  const Json& choice = json_member(json_member(*status, "runtime"), "auto_choice");
  print_text("Quorvane " + std::string(kVersion) + " is installed. Workspace: " +
             display_address_with_hint(context.connection.port) + "\n");
  print_text("Model runtime: " + (choice.is_string() ? terminal_safe(choice.get<std::string>()) : "none connected") +
             "\n");
  print_text(json_field_text(*status, "next_step") + "\n");
  return {};
}

Result<void> run_open_command(const CommandContext& context) {
  return open_web_ui(context.connection);
}

Result<void> run_daemon_command(const CommandContext& context) {
  if (word(context.args, 2) == "stop") {
    // A string answer prints bare, without JSON quotes; other values print as JSON text.
    return call_and_show(context, "daemon.stop", Json::object(), [](const Json& stopped) {
      print_text(terminal_safe(stopped.is_string() ? stopped.get<std::string>() : to_json_text(stopped)) + "\n");
    });
  }
  auto ui = web_ui_address(context.connection);
  if (!ui) return fail(ui.error());
  print_text(to_json_text(Json{{"port", context.connection.port}, {"ui", *ui}}) + "\n");
  return {};
}

}  // namespace quorvane
