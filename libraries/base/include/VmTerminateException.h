// Leaves work whose stop or abort was asked for. It is not a member of the
// VmException family, so handlers of that family let it pass.
#pragma once

namespace Error {

class VmTerminateException {};

}  // namespace Error
