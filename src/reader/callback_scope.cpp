/*
 * Counts nested callbacks per thread, so leaving an inner scope keeps the outer one marked.
 */
#include "reader/callback_scope.h"

namespace nebu {
namespace {

thread_local int callbackDepth = 0;

}  // namespace

CallbackScope::CallbackScope() { ++callbackDepth; }

CallbackScope::~CallbackScope() { --callbackDepth; }

bool InsideCallback() { return callbackDepth > 0; }

}  // namespace nebu
