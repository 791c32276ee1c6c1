/* The public header on its own in a C translation unit, as an application
 * includes it: it compiles without the library's build settings and defines
 * the version macros. */
#include "quilmarapi.h"

#if !defined(QP_VERSION_MAJOR) || !defined(QP_VERSION_MINOR)
#error "quilmarapi.h defines no version macros"
#endif

int qp_header_check_version(void) { return QP_VERSION_MAJOR * 100 + QP_VERSION_MINOR; }
