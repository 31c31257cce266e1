// The cargo checks with the system's own cargo, rustc, rustfmt and clippy
// on a crate without dependencies: each check once on clean code and once
// on code it must flag. Cargo's home and target directory are temporary,
// so nothing outside the test's directory is read or written.
#include <unistd.h>

#include <string>

#include "lens_fixture.hpp"

namespace qel::lens::testing {
namespace {

using harness::testing::ScopedEnv;

// Looks only for an executable file at that path and does not start it. The tests pass paths in
// /usr/bin because the fixture's PATH holds just its own bin, /usr/bin and /bin, so a toolchain
// installed elsewhere would not be found.
bool runs(const char* program) {
  return ::access(program, X_OK) == 0;
}

class Toolchain : public CodeLens {
 protected:
  void SetUp() override {
    CodeLens::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this test the
    // code below would go on with no valid root_.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    crate_ = root_ / "crate";
    harness::testing::write_file(
        crate_ / "Cargo.toml",
        "[package]\nname = \"lens_probe\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    // These settings hold until TearDown clears env_, and the cargo started by a check inherits
    // them from this process.
    env_.emplace_back(std::make_unique<ScopedEnv>("CARGO_HOME", (root_ / "cargo-home").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("CARGO_TARGET_DIR", (root_ / "target").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("CARGO_NET_OFFLINE", "true"));
    env_.emplace_back(std::make_unique<ScopedEnv>("RUSTFLAGS", std::nullopt));
    env_.emplace_back(std::make_unique<ScopedEnv>("CARGO_TERM_COLOR", "never"));
  }
  void TearDown() override {
    // The settings go first, while the directories they point to still exist; the base class then
    // deletes root_.
    env_.clear();
    CodeLens::TearDown();
  }

  void source(const std::string& main_rs) {
    harness::testing::write_file(crate_ / "src" / "main.rs", main_rs);
  }
  ToolReply check(const char* name) {
    // Real compilers run here, hence the generous time-out.
    return call({{"check", name}, {"cwd", crate_.string()}, {"timeoutSeconds", 120}});
  }

  fs::path crate_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Formatted as rustfmt writes it, and free of clippy's default lints.
constexpr const char* kClean = "fn main() {\n    println!(\"{}\", 1 + 1);\n}\n";

TEST_F(Toolchain, CargoCheck) {
  if (!runs("/usr/bin/cargo") || !runs("/usr/bin/rustc"))
    GTEST_SKIP() << "cargo and rustc are not installed in /usr/bin";
  source(kClean);
  ToolReply clean = check("cargo");
  EXPECT_EQ(clean.status, 1u);
  EXPECT_EQ(clean.content.rfind("check=cargo exit=0\n", 0), 0u) << clean.content;
  EXPECT_NE(clean.content.find("Finished"), std::string::npos) << clean.content;

  // A string assigned to a u32 is a type error, for which cargo exits with 101.
  source("fn main() {\n    let n: u32 = \"one\";\n    println!(\"{}\", n);\n}\n");
  ToolReply broken = check("cargo");
  EXPECT_EQ(broken.status, 1u);
  EXPECT_EQ(broken.content.rfind("check=cargo exit=101\n", 0), 0u) << broken.content;
  EXPECT_NE(broken.content.find("error[E0308]: mismatched types"), std::string::npos)
      << broken.content;
}

TEST_F(Toolchain, CargoFmtReportsWithoutApplying) {
  if (!runs("/usr/bin/cargo") || !runs("/usr/bin/cargo-fmt") || !runs("/usr/bin/rustfmt"))
    GTEST_SKIP() << "cargo, cargo-fmt and rustfmt are not installed in /usr/bin";
  source(kClean);
  // The whole content is compared: on formatted code the check prints nothing.
  EXPECT_EQ(check("fmt").content, "check=fmt exit=0\n");

  const std::string unformatted = "fn main(){println!(\"{}\",1+1);}\n";
  source(unformatted);
  ToolReply flagged = check("fmt");
  EXPECT_EQ(flagged.status, 1u);
  EXPECT_EQ(flagged.content.rfind("check=fmt exit=1\nDiff in ", 0), 0u) << flagged.content;
  // The file must be byte for byte what was written, which shows that the check reports the
  // difference without rewriting the source.
  EXPECT_EQ(harness::testing::read_file(crate_ / "src" / "main.rs"), unformatted);
}

TEST_F(Toolchain, CargoClippyDeniesWarnings) {
  if (!runs("/usr/bin/cargo") || !runs("/usr/bin/cargo-clippy") || !runs("/usr/bin/clippy-driver"))
    GTEST_SKIP() << "cargo and clippy are not installed in /usr/bin";
  source(kClean);
  ToolReply clean = check("clippy");
  EXPECT_EQ(clean.status, 1u);
  EXPECT_EQ(clean.content.rfind("check=clippy exit=0\n", 0), 0u) << clean.content;

  // This compiles, and clippy's default for the length comparison is a warning, so the "error:"
  // prefix and exit code 101 below show that the check turns warnings into errors.
  source(
      "fn main() {\n    let v = vec![1];\n    if v.len() == 0 {\n        println!(\"empty\");\n    "
      "}\n}\n");
  ToolReply flagged = check("clippy");
  EXPECT_EQ(flagged.status, 1u);
  EXPECT_EQ(flagged.content.rfind("check=clippy exit=101\n", 0), 0u) << flagged.content;
  EXPECT_NE(flagged.content.find("error: length comparison to zero"), std::string::npos)
      << flagged.content;
}

}  // namespace
}  // namespace qel::lens::testing
