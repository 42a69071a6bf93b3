// The qualified names of what the test doubles (testing/doubles/) declare at namespace scope, as
// "nuvel::platform::input::FakeInput": generated at build time from the doubles' headers, so that the release
// check knows every double, a new one included, without a list to keep. Up to a null pointer.
#pragma once

namespace nuvel::testing {

extern const char* const kTestDoubleNames[];

}  // namespace nuvel::testing
