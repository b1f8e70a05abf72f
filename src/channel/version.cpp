// norv::IPCVersion: the version this library was built as, from the macros of its own build,
// so that an application can tell it from the headers it was compiled against.
#include <norv/ipc.h>

namespace norv {

const char* IPCVersion() {
    return NORV_IPC_VERSION_STRING;
}

}  // namespace norv
