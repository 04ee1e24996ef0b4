/*
 * Turns a typed filter into a WHERE clause with `?` marks plus a separate list of the values for
 * them. Each predicate becomes one term, and its values join the list in the order of its marks,
 * so binding the list from front to back puts every value in its place. Column names are checked
 * against the schema and quoted before they enter the SQL text.
 */
#include "store/filter_sql.hpp"

#include <fmt/format.h>

namespace tovimar::store_detail {

// Trailing 0xFF bytes cannot be raised, so they are dropped and the last remaining byte goes up by
// one: "ab" gives "ac", and "a" followed by 0xFF gives "b".
std::optional<std::string> prefix_upper_bound(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

Result<SqlFilter> compile_filter(const Schema& schema, const Filter& filter) {
  SqlFilter out;
  std::vector<std::string> terms;
  for (const auto& p : filter.all) {
    const Field* f = schema.find(p.column);
    if (!f) return fail(fmt::format("no such column: `{}`", p.column));
    if (f->type == ColumnType::vector) return fail(fmt::format("column `{}` cannot be filtered", p.column));
    const bool text = f->type == ColumnType::text;
    for (const auto& v : p.values)
      if (std::holds_alternative<std::string>(v) != text)
        return fail(fmt::format("column `{}`: filter value of the wrong type", p.column));
    const std::string col = quote_ident(p.column);
    switch (p.op) {
      case Predicate::Op::eq:
        if (p.values.size() != 1) return fail(fmt::format("column `{}`: `=` takes one value", p.column));
        terms.push_back(col + " = ?");
        out.params.push_back(p.values[0]);
        break;
      case Predicate::Op::in: {
        if (p.values.empty()) {
          // An empty list matches no row, so the term is the constant false and adds no value.
          terms.push_back("0");
          break;
        }
        // For 3 values this starts as five commas, and overwriting every second place from the
        // first gives "?,?,?".
        std::string marks(p.values.size() * 2 - 1, ',');
        for (std::size_t i = 0; i < p.values.size(); ++i) marks[i * 2] = '?';
        terms.push_back(fmt::format("{} IN ({})", col, marks));
        out.params.insert(out.params.end(), p.values.begin(), p.values.end());
        break;
      }
      case Predicate::Op::starts_with: {
        if (!text || p.values.size() != 1)
          return fail(fmt::format("column `{}`: starts_with takes one text value", p.column));
        // A byte range, not a pattern: no character of the prefix is special.
        const auto& prefix = std::get<std::string>(p.values[0]);
        // The prefix "ab" becomes at least "ab" and below "ac", which relies on the column
        // comparing text byte by byte.
        if (auto upper = prefix_upper_bound(prefix)) {
          terms.push_back(fmt::format("({0} >= ? AND {0} < ?)", col));
          out.params.push_back(prefix);
          out.params.push_back(*upper);
        } else {
          // Without an upper bound the lower one is enough: nothing that sorts after a prefix of
          // 0xFF bytes can begin differently, and an empty prefix admits every text that is not
          // null.
          terms.push_back(col + " >= ?");
          out.params.push_back(prefix);
        }
        break;
      }
    }
  }
  if (!terms.empty()) {
    out.where = " WHERE ";
    for (std::size_t i = 0; i < terms.size(); ++i) out.where += (i ? " AND " : "") + terms[i];
  }
  return out;
}

// A `first` above 1 leaves room for placeholders that stand before the WHERE clause: with 3, two
// values go to 3 and 4.
void bind_all(Stmt& s, const std::vector<FilterValue>& params, int first) {
  for (std::size_t i = 0; i < params.size(); ++i) s.bind(first + static_cast<int>(i), params[i]);
}

}  // namespace tovimar::store_detail
