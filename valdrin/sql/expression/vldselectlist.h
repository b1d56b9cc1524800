#pragma once
// The entries of a select list, and the plain lists of qualified column
// names (GROUP BY, join fields, CORRESPONDING BY) made of the same records.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/sql/expression/vldexpressions.h"

namespace valdrin {

struct TVldSelectListItem {
  // The table name or alias that qualifies the column; empty when none.
  std::string TableName;
  // "*" or "t.*".
  bool AllFields = false;
  std::string FieldName;
  bool IsExpression = false;
  // Repeats an earlier plain column of the list.
  bool IsDuplicate = false;
  // Owned by the list until an operator takes it over.
  std::unique_ptr<vldexpressions::TVldExpression> Expression;
  std::string Pseudonym;
};

class TVldFields {
public:
  int32_t GetCount() const { return static_cast<int32_t>(Items.size()); }
  // Copies the names and flags of the entry; its expression stays where
  // it is.
  void Append(const TVldSelectListItem& Item) {
    TVldSelectListItem& copy = Items.emplace_back();
    copy.TableName = Item.TableName;
    copy.AllFields = Item.AllFields;
    copy.FieldName = Item.FieldName;
    copy.IsExpression = Item.IsExpression;
    copy.IsDuplicate = Item.IsDuplicate;
    copy.Pseudonym = Item.Pseudonym;
  }
  void Append(std::string TableName, std::string FieldName) {
    TVldSelectListItem& item = Items.emplace_back();
    item.TableName = std::move(TableName);
    item.FieldName = std::move(FieldName);
  }

  std::vector<TVldSelectListItem> Items;
};

}  // namespace valdrin
