# Moves and drops the paragraph macros that scdoc 1.11 writes where they make no paragraph (right
# after a heading, before another paragraph or a heading, inside the end of an indent), which
# man-page linters report. The page renders as before.
/^\.P$/ {
  if (prev !~ /^\.(TH|SH|SS)( |$)/) pending = 1
  next
}
/^\.RE$/ { print; next }  # a pending paragraph goes after the end of the indent
{
  if (pending && $0 !~ /^\.(SH|SS|TS)( |$)/) print ".P"
  pending = 0
  print
  prev = $0
}
