// A latch from an incomplete always block: refused.
module latch (input en, input d, output reg q);
  always @* if (en) q = d;
endmodule
