#pragma once
// The API fixture with a repository folder, a link to it, and an owner's job submission.

#include <filesystem>
#include <string>

#include "api/api_fixture.h"

namespace quorvane::testing {

class JobFixture : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    repo = std::filesystem::canonical(home.path()).string() + "/repo";
    std::filesystem::create_directories(repo);
    std::filesystem::create_directory_symlink(repo, home.file("link"));
  }
  // The view of an owner's submission that must be admitted.
  Json submit(Json params) { return call_ok(owner(), "jobs.submit", params); }

  std::string repo;
};

}  // namespace quorvane::testing
