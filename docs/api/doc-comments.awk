# SPDX-License-Identifier: Apache-2.0
# Doxygen input filter: the public headers document their declarations in
# plain // comments. This turns a run of // lines that directly precedes a
# declaration at namespace or class scope into a /// block, and a trailing
# // comment after a member declaration into ///<. Comments inside function
# bodies, before preprocessor lines or followed by a blank line stay plain.
# Every line keeps its number, so Doxygen's messages point at the header.

function flush_block(next_line,    i, doc) {
  doc = in_body == 0 && next_line !~ /^[ \t]*$/ && next_line !~ /^[ \t]*#/ \
        && next_line !~ /^[ \t]*}/
  for (i = 1; i <= nblock; i++) {
    if (doc && block[i] !~ /^[ \t]*\/\/\//) sub(/\/\//, "///", block[i])
    print block[i]
  }
  nblock = 0
}

# The code of a line: string and character literals and comments removed.
function code_of(line) {
  gsub(/\\./, "", line)
  gsub(/"[^"]*"/, "\"\"", line)
  gsub(/'[^']*'/, "''", line)
  sub(/\/\/.*/, "", line)
  return line
}

# Braces: a brace after namespace, class, struct, union or enum opens a scope
# whose comments are documentation; any other opens a body, whose are not.
function count_braces(code,    i, c, head) {
  for (i = 1; i <= length(code); i++) {
    c = substr(code, i, 1)
    if (c == "{") {
      head = pending substr(code, 1, i - 1)
      depth++
      sub(/[ \t]+$/, "", head)
      body[depth] = head !~ /(^|[^A-Za-z0-9_])(namespace|class|struct|union|enum|extern)([^A-Za-z0-9_]|$)/ \
                    || head ~ /\)([ \t]*(const|noexcept|override|final|mutable))*$/ || head ~ /=$/
      if (body[depth]) in_body++
      pending = ""
      code = substr(code, i + 1)
      i = 0
    } else if (c == "}") {
      if (depth > 0) {
        if (body[depth]) in_body--
        depth--
      }
      pending = ""
      code = substr(code, i + 1)
      i = 0
    } else if (c == ";") {
      pending = ""
      code = substr(code, i + 1)
      i = 0
    }
  }
  pending = pending " " code
}

BEGIN { depth = 0; in_body = 0; nblock = 0; pending = "" }

/^[ \t]*\/\// {
  block[++nblock] = $0
  next
}

# A preprocessor line: no braces of the code, and it ends a declaration.
/^[ \t]*#/ {
  flush_block($0)
  print
  pending = ""
  next
}

{
  flush_block($0)
  line = $0
  code = code_of(line)
  # A member declaration with a comment after it.
  if (in_body == 0 && code ~ /;[ \t]*$/ && code !~ /^[ \t]*}/ && line ~ /;[ \t]*\/\/[^\/]/)
    sub(/;[ \t]*\/\//, "; ///<", line)
  print line
  count_braces(code)
}

END { flush_block("") }
