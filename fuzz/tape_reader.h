// A C++ reading of the decoder's tape into the test host's values: the builder's part
// (lib/tape_builder.js) for a host that runs no JavaScript, so that the whole default
// decode path (native pass, tape buffer, pools, side values, builder call) runs in the
// test host under the sanitizers.
//
// It makes the values the builder makes, in the same order of properties and with the
// same stores, and keeps names and shapes from call to call for as long as the module's
// generation stays the same. It reads more strictly than the builder: an op it does not
// know, a read past the tape buffer, a pool, the slots or the side values, a name or a
// shape used before it is defined, a shaped map's key word that does not name the
// shape's key, a UTF-16 text cut inside a surrogate pair, or anything left unread in a
// pool, the slots or the side values is a finding. An op added to lib/tape_ops.json
// needs its case here as in the builder.
#pragma once

#include <functional>

#include "testhost/host.h"

namespace etfcodec_fuzz {

// The builder's two functions, as the module's installTapeBuilder(build, collect) takes
// them. Made in `env` outside any scope, so that they live as long as it does.
struct TapeBuilderFunctions {
  napi_value build;
  napi_value collect;
};

// `convertingKey` runs where the builder turns a converted key into a string: there a
// program's own toString could run, and decode again while the tape is being read.
TapeBuilderFunctions makeTapeBuilder(testhost::Environment& env,
                                     std::function<void()> convertingKey);

}  // namespace etfcodec_fuzz
