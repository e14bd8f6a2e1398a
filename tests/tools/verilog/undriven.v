// An output bit nothing drives: refused.
module undriven (input a, output [1:0] y);
  assign y[0] = a;
endmodule
