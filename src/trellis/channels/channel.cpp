#include "trellis/channels/channel.hpp"

#include <algorithm>
#include <stdexcept>

namespace trellis::channels {

namespace {

// The "id" (or "type") member of a message as text; empty when absent. A member
// of another type raises the JSON library's type error, as reading it must.
std::string text_member(const json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end()) return {};
    return it->get<std::string>();
}

// The id of a stored element. An element that is not an object has no members
// to read: at() raises the JSON library's type error, which ends the update.
std::string stored_id(const json& stored) {
    if (!stored.is_object()) (void)stored.at("id");
    return text_member(stored, "id");
}

}  // namespace

std::unique_ptr<Channel> LastValue::clone() const {
    auto copy = std::make_unique<LastValue>();
    copy->value = value;
    copy->available = available;
    copy->version = version;
    return copy;
}

std::unique_ptr<Channel> LastValue::empty_clone() const { return std::make_unique<LastValue>(); }

void LastValue::update(const std::vector<json>& writes) {
    if (writes.empty()) return;
    if (writes.size() > 1) {
        throw std::invalid_argument(
            "LastValue: received multiple writes in one superstep (use Topic / "
            "BinaryOperatorAggregate to accumulate)");
    }
    value = writes.front();
    available = true;
    ++version;
}

std::unique_ptr<Channel> MessagesChannel::clone() const {
    auto copy = std::make_unique<MessagesChannel>();
    copy->value = value;
    copy->available = available;
    copy->version = version;
    return copy;
}

std::unique_ptr<Channel> MessagesChannel::empty_clone() const {
    return std::make_unique<MessagesChannel>();
}

void MessagesChannel::update(const std::vector<json>& writes) {
    if (writes.empty()) return;
    for (const json& write : writes) {
        if (write.is_array()) {
            for (const json& element : write) merge_one(element);
        } else {
            merge_one(write);
        }
    }
    ++version;
}

void MessagesChannel::merge_one(const json& message) {
    available = true;
    if (!message.is_object()) {
        value.push_back(message);
        return;
    }
    const std::string type = text_member(message, "type");
    if (type == "remove") {
        const std::string id = text_member(message, "id");
        if (id == "__remove_all__") {
            value = json::array();
        } else if (!id.empty()) {
            json kept = json::array();
            for (const json& stored : value) {
                if (stored_id(stored) != id) kept.push_back(stored);
            }
            value = std::move(kept);
        }
        return;
    }
    auto id_it = message.find("id");
    if (id_it != message.end() && id_it->is_string() && !id_it->get_ref<const std::string&>().empty()) {
        const std::string& id = id_it->get_ref<const std::string&>();
        for (json& stored : value) {
            if (stored_id(stored) == id) {
                stored = message;
                return;
            }
        }
    }
    value.push_back(message);
}

}  // namespace trellis::channels
