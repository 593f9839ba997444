// A FIFO with one byte in it and a writer that stays until released: a reader starts at once
// and then waits for more, so a digest of it runs, holding its turn, for as long as the test
// wants.
#pragma once

#include <string>

namespace testkit {

class HeldFifo {
public:
    // Makes the FIFO at path (readable by everyone) unless it exists. Throws when it cannot.
    explicit HeldFifo(const std::string& path);
    ~HeldFifo() { Release(); }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;

    // Closes the writer: the reader meets the end, and the digest is that of the one byte "x".
    void Release();

private:
    int fd_ = -1;
};

}  // namespace testkit
