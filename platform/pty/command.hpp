#pragma once
// What to start in a pseudo-terminal: a program, its arguments one by one, and
// variables added on top of the inherited environment.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vemlar::pty {

class CommandBuilder {
public:
    explicit CommandBuilder(std::string program) : program_(std::move(program)) {}

    CommandBuilder& arg(std::string value) {
        args_.push_back(std::move(value));
        return *this;
    }
    CommandBuilder& env(std::string name, std::string value) {
        env_[std::move(name)] = std::move(value);
        return *this;
    }
    CommandBuilder& cwd(std::filesystem::path folder) {
        cwd_ = std::move(folder);
        return *this;
    }

    const std::string& program() const { return program_; }
    const std::vector<std::string>& args() const { return args_; }
    const std::map<std::string, std::string>& added_env() const { return env_; }
    const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }

    // The inherited environment with the added variables replacing any of the
    // same name, as NAME=VALUE entries.
    std::vector<std::string> environment() const;

private:
    std::string program_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    std::optional<std::filesystem::path> cwd_;
};

}  // namespace vemlar::pty
