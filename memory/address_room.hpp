// Address space set aside for a moment.  Under a limit on the address space
// every thread started takes its stack from the same room as the run's logs
// and records: the last thread that fits would leave the run too little to
// go on with.  While one of these lives, that much room is held (mapped with
// no access, so it costs no memory), and starting threads fails early
// instead; it is given back when it goes.
#pragma once

#include <cstddef>

namespace quarnel::memory {

class AddressRoom {
public:
    // Plain (QUARNEL_PLAIN=room): nothing is set aside.
    explicit AddressRoom(std::size_t bytes) noexcept;
    AddressRoom(const AddressRoom&) = delete;
    AddressRoom& operator=(const AddressRoom&) = delete;
    ~AddressRoom();

    // Whether the room is held (the system may have had none to give).
    bool held() const noexcept { return at_ != nullptr; }

private:
    void* at_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace quarnel::memory
