// The frame cutter and the message decoders of the kivsimd protocol on arbitrary bytes.
// Byte 0 picks the side: even, the server's (one frame per message, client messages); odd,
// a client's (continued frames up to a small cap, server messages). Byte 1 picks the size
// of the pieces the stream is fed in. A message that decodes encodes to one that decodes
// to the same; one that does not says why.
#include "KivNetProto.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>

namespace {

template <class Message, class Decode, class Encode>
void Check(const std::string& bytes, Decode decode, Encode encode) {
    Message m;
    std::string why;
    if (decode(bytes, &m, &why)) {
        Message back;
        KIV_FUZZ_CHECK(decode(encode(m), &back, nullptr));
        KIV_FUZZ_CHECK(back == m);
    } else {
        KIV_FUZZ_CHECK(!why.empty());
    }
}

void CheckMessage(bool client, const std::string& bytes) {
    if (client)
        Check<kivnet::ServerMessage>(bytes, kivnet::DecodeServer, kivnet::EncodeServer);
    else
        Check<kivnet::ClientMessage>(bytes, kivnet::DecodeClient, kivnet::EncodeClient);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    bool client = data[0] & 1;
    size_t piece = size_t(data[1]) + 1;
    const char* stream = reinterpret_cast<const char*>(data + 2);
    size_t left = size - 2;

    // The same bytes as one message, without frames.
    CheckMessage(client, std::string(stream, left));

    kivnet::FrameReader reader(client ? 4096 : kivnet::kMaxFramePayload, client);
    size_t total = 0;
    for (size_t at = 0; at < left; at += piece) {
        reader.Feed(stream + at, std::min(piece, left - at));
        std::string m;
        for (;;) {
            kivnet::FrameReader::Status st = reader.Next(&m);
            if (st == kivnet::FrameReader::Status::NeedMore)
                break;
            if (st == kivnet::FrameReader::Status::Error) {
                KIV_FUZZ_CHECK(!reader.Why().empty());
                return 0;
            }
            KIV_FUZZ_CHECK(!m.empty() && m.size() <= (client ? 4096u : kivnet::kMaxFramePayload));
            total += m.size();
            KIV_FUZZ_CHECK(total <= left);
            CheckMessage(client, m);
            // Framed again, it is cut out again whole.
            std::string wire;
            kivnet::AppendFrames(&wire, m);
            kivnet::FrameReader again(m.size(), true);
            again.Feed(wire.data(), wire.size());
            std::string same;
            KIV_FUZZ_CHECK(again.Next(&same) == kivnet::FrameReader::Status::Message && same == m);
        }
    }
    return 0;
}
