// The chunked transfer coding of request bodies, decoded by a state machine that takes the bytes
// however they are split: each call goes on where the last one stopped. Extensions and trailer
// fields are read, checked and dropped. Lines end in CR LF only, and nothing that another reader
// could take for a different end of the body is accepted.
#pragma once

#include <cstddef>
#include <cstdint>

// A chunk-size line (size and extensions) of more than CHUNK_LINE_LIMIT bytes, or a trailer
// section of more than CHUNK_TRAILER_LIMIT, line ends included, makes the body bad.
inline constexpr int CHUNK_LINE_LIMIT = 1024;
inline constexpr int CHUNK_TRAILER_LIMIT = 4096;

struct chunk_decoder {
    int state;
    int line_bytes;    // of the chunk-size line being read, or of the trailer section
    uint64_t left;     // data bytes of the current chunk still to come
    int64_t decoded;   // data bytes given out so far
    int64_t raw_bytes; // bytes of the coded body taken so far
};

enum chunk_status {
    CHUNK_MORE, // every byte given was taken; the body goes on
    CHUNK_FULL, // a data byte is there but the room is used up: the body is longer than the room
    CHUNK_DONE, // the body ended; bytes after it were not taken
    CHUNK_BAD,  // not the chunked coding, or past a bound
};

void chunk_decoder_init(chunk_decoder* d);

// Decodes in[0, len) into out, which has room bytes. out may be in itself, or any place before
// it: no byte is written beyond the input taken so far. *used is the input taken (up to the
// body's end for CHUNK_DONE, up to the first byte that did not fit for CHUNK_FULL, up to the
// bad byte for CHUNK_BAD), *made the bytes written. After CHUNK_DONE or CHUNK_BAD every later
// call takes nothing and says the same.
chunk_status chunk_decode(chunk_decoder* d, const char* in, size_t len, char* out, size_t room,
                          size_t* used, size_t* made);
