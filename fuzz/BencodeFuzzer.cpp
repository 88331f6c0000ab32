#include "Fuzzer.h"
#include "PhoneHome/Bencode.h"

namespace {

// What was read must come back the same from its own text.
template <typename Container>
void readAndWrite(ByteView input) {
    CBencodeStream stream("", false);
    stream.SetText(std::string(AsText(input)));
    Container first;
    if (!first.Internalize(stream)) {
        return;
    }
    stream.SetText("");
    Container second;
    Require(first.Externalize(stream) && second.Internalize(stream) &&
            static_cast<CBencode&>(first).operator==(second));
}

} // namespace

void Fuzz(ByteView input) {
    readAndWrite<CBencodeDictionary>(input);
    readAndWrite<CBencodeList>(input);
}
