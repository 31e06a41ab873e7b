#pragma once
// Registering a handler: one function per message type, given the message already
// parsed into its typed struct (Msg::parse throws BadMessage at entry). A parse that
// needs the service (pane lookups) takes it as its first argument.

#include "core/service_state.hpp"

namespace korvel::zel {

template <class Msg>
void reg(Service::State& st, const char* type, void (*fn)(Service::State&, Client&, const Msg&)) {
  st.handlers[type] = [fn](Service::State& s, Client& c, const json& m) {
    if constexpr (requires { Msg::parse(s, m); })
      fn(s, c, Msg::parse(s, m));
    else
      fn(s, c, Msg::parse(m));
  };
}

// A message whose type is all it says.
struct NoFields {
  static NoFields parse(const json&) { return {}; }
};

}  // namespace korvel::zel
