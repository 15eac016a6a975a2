// State channels: the named slots of a graph's state. Each channel holds one
// JSON value and folds the writes one superstep addresses to it into that
// value. LastValue keeps the single value written last; MessagesChannel keeps a
// conversation as a JSON array of message objects merged by message id.
//
// A channel has exactly one owner. The runtime only calls update() with the
// writes of one superstep (in task order), reads get() for node inputs and
// checkpoints, and clones templates at compile and run start. Channels carry no
// lock: a run touches its channels only from its own control flow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trellis::channels {

using json = nlohmann::json;

class Channel {
public:
    virtual unsigned kind() const = 0;
    virtual void end_step() {}
    virtual ~Channel() = default;
    // Same kind with copies of value, availability and version.
    virtual std::unique_ptr<Channel> clone() const = 0;
    // Same kind, fresh: no value, not available, version 0.
    virtual std::unique_ptr<Channel> empty_clone() const = 0;
    // Folds one superstep's writes (task order). Throws on bad writes.
    virtual void update(const std::vector<json>& writes) = 0;
    virtual json get() const = 0;
    virtual bool is_available() const { return available; }
    virtual bool on_writes_applied() { return false; }
    virtual bool finalize() { return false; }
    virtual bool is_checkpointed() const { return true; }

    std::uint64_t version = 0;
    json value;
    bool available = false;
};

using ChannelMap = std::map<std::string, std::unique_ptr<Channel>>;

class LastValue : public Channel {
public:
    LastValue() = default;
    unsigned kind() const override { return 1; }
    std::unique_ptr<Channel> clone() const override;
    std::unique_ptr<Channel> empty_clone() const override;
    // At most one write per superstep: two or more throw std::invalid_argument
    // and change nothing.
    void update(const std::vector<json>& writes) override;
    json get() const override { return available ? value : json(); }
};

class MessagesChannel : public Channel {
public:
    MessagesChannel() { value = json::array(); }
    unsigned kind() const override { return 9; }
    std::unique_ptr<Channel> clone() const override;
    std::unique_ptr<Channel> empty_clone() const override;
    // Each write is a message or an array of messages; a message with a
    // non-empty string id replaces the stored message of that id in place, a
    // "remove" marker erases by id ("__remove_all__" empties), anything else is
    // appended. The version rises once per call with writes.
    void update(const std::vector<json>& writes) override;
    json get() const override { return value; }
};

}  // namespace trellis::channels
