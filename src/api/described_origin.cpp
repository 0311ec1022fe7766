#include <nebuapi/description.h>

#include "archives/description_members.h"

namespace nebuapi {

bool DescribedOrigin(const std::wstring& description, double origin[3]) {
    return nebu::OriginOfDescription(description, origin);
}

}  // namespace nebuapi
