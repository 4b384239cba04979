#include <gtest/gtest.h>

#include "features/contacts/contacts.h"

namespace korvel {
namespace {

TEST(ContactCardTest, Placeholder) { EXPECT_TRUE(contact_card_clean(nlohmann::json()).has_value() == false); }

}  // namespace
}  // namespace korvel
