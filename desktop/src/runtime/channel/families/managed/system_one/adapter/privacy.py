"""What a request may carry: fields withheld or omitted are named, not sent."""

WITHHELD = "[withheld]"
