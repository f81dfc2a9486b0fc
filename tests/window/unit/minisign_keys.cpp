/*
 * Runs the minisign program to make a key pair in the object's temporary folder, then signs
 * messages with it. The constructor must create the keys before sign can use them, and a failed
 * run throws rather than returning bad text.
 */
#include "minisign_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "talvorn/encoding/base64.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::testing {

namespace {

void minisign(const std::vector<std::string>& args) {
    auto run =
        platform::run_captured({"minisign", args, std::nullopt, {}}, std::chrono::seconds(30));
    if (!run) throw std::runtime_error("minisign cannot run: " + run.error());
    if (run->exit_code != 0) throw std::runtime_error("minisign failed: " + run->err);
}

}  // namespace

MinisignKeys::MinisignKeys() {
    // -W makes a secret key without a password, so neither this run nor a later signing waits for
    // input.
    minisign({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    public_key_text_ = read_file(dir_ / "key.pub");
}

std::string MinisignKeys::public_key_base64() const {
    return base64_encode(public_key_text_);
}

std::string MinisignKeys::sign(const std::string& message, const std::string& trusted_comment,
                               bool legacy) const {
    // Calls share these file names, so calls on one object must not overlap.
    auto file = dir_ / "message";
    write_file(file, message);
    std::vector<std::string> args{"-S",           "-s", (dir_ / "key.sec").string(),         "-m",
                                  file.string(),  "-x", (dir_ / "message.minisig").string(), "-t",
                                  trusted_comment};
    if (legacy) args.push_back("-l");
    minisign(args);
    return read_file(dir_ / "message.minisig");
}

}  // namespace talvorn::testing
