#include "update/update.h"

namespace oz {

// The update worker is still to come: actions wait in the channel unread.
void start_update_threads(App&, const Channel<std::string>&, const Json&) {}

}  // namespace oz
