#pragma once
// Developer tools for tests that run them: folders of stand-in programs, a tool environment with
// an exact PATH, a launcher that runs tools without a sandbox, and Debian's TypeScript compiler.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/exec/tool_env.hpp"

namespace qvn::test {

// Writes an executable shell script ("#!/bin/sh" and body), creating its folder.
void write_script(const std::filesystem::path& path, std::string_view body);

// A tool environment whose PATH is exactly `path` (nothing merged into it).
ToolEnv tools_on(std::string path, ToolSandbox sandbox = ToolSandboxOff{},
                 std::string launcher = tool_env::launcher_path());

// Writes a stand-in for the sandbox launcher: it drops "-p PROFILE" and runs the rest unsandboxed,
// so tests see what the core does with a prepared profile without needing the real sandbox.
void write_passthrough_launcher(const std::filesystem::path& path);

// The TypeScript compiler that node-typescript installs (empty when it is missing).
std::string tsc_program();

// A system python3 that can import pytest (python3-pytest), or empty.
std::string system_python();

}  // namespace qvn::test
