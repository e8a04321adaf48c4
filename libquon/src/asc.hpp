// The ASC log's tokens and lines.
#pragma once

namespace libquon::asc {}
