#include "trellis/channels/channel.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_map>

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

// Where each id first stands in the stored array, so that merging many
// messages with ids costs one lookup each instead of a scan of the whole
// conversation. It answers exactly as the scan from the front would: when an
// element whose id cannot be read (not an object, or an id that is not text)
// stands before the match, or there is no match, reading it raises the JSON
// library's type error, as the scan would.
class IdIndex {
public:
    explicit IdIndex(const json& stored) : stored_(stored) {}

    // The position of the first stored element with this id, if any.
    std::optional<std::size_t> find(const std::string& id) {
        if (!built_) build();
        auto it = first_.find(id);
        const std::size_t at = it == first_.end() ? stored_.size() : it->second;
        if (first_unreadable_ && *first_unreadable_ < at) (void)stored_id(stored_[*first_unreadable_]);
        if (it == first_.end()) return std::nullopt;
        return at;
    }

    // The element just appended at the end of the array.
    void appended() {
        if (built_) note(stored_.size() - 1);
    }

    void invalidate() {
        built_ = false;
        first_.clear();
        first_unreadable_.reset();
    }

private:
    void build() {
        for (std::size_t i = 0; i < stored_.size(); ++i) note(i);
        built_ = true;
    }

    void note(std::size_t at) {
        const json& element = stored_[at];
        auto id = element.is_object() ? element.find("id") : element.end();
        if (!element.is_object() || (id != element.end() && !id->is_string())) {
            if (!first_unreadable_) first_unreadable_ = at;
            return;
        }
        first_.try_emplace(id == element.end() ? std::string() : id->get<std::string>(), at);
    }

    const json& stored_;
    bool built_ = false;
    std::unordered_map<std::string, std::size_t> first_;
    std::optional<std::size_t> first_unreadable_;
};

void merge_one(json& value, bool& available, const json& message, IdIndex& index) {
    available = true;
    if (!message.is_object()) {
        value.push_back(message);
        index.appended();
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
        index.invalidate();
        return;
    }
    auto id_it = message.find("id");
    if (id_it != message.end() && id_it->is_string() && !id_it->get_ref<const std::string&>().empty()) {
        if (std::optional<std::size_t> at = index.find(id_it->get_ref<const std::string&>())) {
            value[*at] = message;
            return;
        }
    }
    value.push_back(message);
    index.appended();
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
    IdIndex index(value);
    for (const json& write : writes) {
        if (write.is_array()) {
            for (const json& element : write) merge_one(value, available, element, index);
        } else {
            merge_one(value, available, write, index);
        }
    }
    ++version;
}

}  // namespace trellis::channels
