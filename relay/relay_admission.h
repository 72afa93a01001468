#pragma once
// Which new TCP connections the relay takes: a cap in total and per source address.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vesparo {

class Admission {
public:
    Admission(int64_t max_total, int64_t max_per_address)
        : max_total_(max_total), max_per_address_(max_per_address) {}

    // Counts the connection in, or returns why it is refused.
    std::optional<std::string> admit(const std::string& address) {
        if (total_ >= max_total_)
            return "connection limit reached";
        int64_t& n = per_address_[address];
        if (n >= max_per_address_)
            return "connection limit of the address reached";
        ++n;
        ++total_;
        return std::nullopt;
    }
    void release(const std::string& address) {
        auto it = per_address_.find(address);
        if (it == per_address_.end())
            return;
        --total_;
        if (--it->second == 0)
            per_address_.erase(it);
    }
    int64_t total() const { return total_; }

private:
    int64_t max_total_;
    int64_t max_per_address_;
    int64_t total_ = 0;
    std::unordered_map<std::string, int64_t> per_address_;
};

} // namespace vesparo
